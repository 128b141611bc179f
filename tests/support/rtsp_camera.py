#!/usr/bin/python3
"""A camera stand-in for tests: H.264 test video over RTSP on loopback with digest login.

Prints "READY <port>" on standard output once it listens, then serves until killed.
SIGUSR1 drops every connected client (the stream is cut, the camera stays reachable).
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=360)
    ap.add_argument("--fps", type=int, default=10)
    ap.add_argument("--pattern", default="ball")
    ap.add_argument("--path", action="append", default=[])
    args = ap.parse_args()
    paths = args.path or ["/Streaming/channels/101", "/Streaming/channels/102"]

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    if args.password:
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "camera-user")
        auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)

    mounts = server.get_mount_points()
    for i, path in enumerate(paths):
        # Later paths are the smaller sub streams.
        w, h = (args.width, args.height) if i == 0 else (max(2, args.width // 2 // 2 * 2), max(2, args.height // 2 // 2 * 2))
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( videotestsrc is-live=true pattern={args.pattern} ! "
            f"video/x-raw,width={w},height={h},framerate={args.fps}/1 ! "
            f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.fps} bframes=0 threads=1 ! "
            "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 )"
        )
        factory.set_shared(True)
        if args.password:
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "camera-user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        mounts.add_factory(path, factory)

    if server.attach(None) == 0:
        print("FAILED attach", flush=True)
        return 1

    loop = GLib.MainLoop()

    def drop_clients():
        server.client_filter(lambda srv, client, *a: GstRtspServer.RTSPFilterResult.REMOVE, None)
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, drop_clients)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or GLib.SOURCE_REMOVE)
    print(f"READY {server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

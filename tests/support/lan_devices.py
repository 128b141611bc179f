#!/usr/bin/python3
"""Scripted LAN devices for discovery tests, run inside the test's LAN network namespace.

Arguments: the LAN interface and a JSON list of devices, each {"kind": ..., "address": ...}
with kind "sadp", "dhip", "wsd" (WS-Discovery), "onvif" (GetCapabilities over HTTP, on
"port" or 80) or "noise" (hostile datagrams: oversized, foreign address, not UTF-8, repeated).
Every address must already be on the interface. Prints "READY" once every socket listens,
then answers until killed. Replies go unicast from the device's own address to the sender.
"""
import json
import re
import select
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WS_GROUP, DHIP_GROUP = "239.255.255.250", "239.255.255.251"


def group_socket(port, group, local):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(local))
    return s


def send_from(address, to, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.sendto(data, to)
    s.close()


def sadp_answer(d, uuid):
    f = {"Uuid": uuid, "Types": "inquiry", "IPv4Address": d.get("reported", d["address"]),
         "DeviceDescription": d.get("model", "DS-7104HGHI-F1"), "DeviceSN": d.get("serial", "SN" + d["address"]),
         "RTSPPort": str(d.get("rtspPort", 554)), "Activated": "true", "AnalogChannelNum": str(d.get("analog", 4)),
         "DigitalChannelNum": "0", "HttpPort": "80", "CommandPort": "8000"}
    body = "".join(f"<{k}>{v}</{k}>" for k, v in f.items())
    return f'<?xml version="1.0" encoding="UTF-8"?><ProbeMatch>{body}</ProbeMatch>'.encode()


def dhip_answer(d):
    info = {"deviceType": d.get("model", "IPC-HDW2431T"), "deviceClass": d.get("class", "IPC"),
            "mac": d.get("mac", "3c:ef:8c:00:00:01"), "serialNo": "7K" + d["address"],
            "ipv4Address": d["address"], "rtspPort": 554, "httpPort": 80}
    body = json.dumps({"method": "client.notifyDevInfo", "params": {"deviceInfo": info}}).encode()
    return struct.pack("<I4s8xI4xI4x", 32, b"DHIP", len(body), len(body)) + body


def wsd_answer(d, message_id, ns):
    a = d["address"]
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            f'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="{ns}"><s:Header>'
            f'<a:RelatesTo>{message_id}</a:RelatesTo><a:Action>{ns}/ProbeMatches</a:Action></s:Header><s:Body>'
            f'<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>{d.get("endpoint", "urn:uuid:00000000-0000-4000-8000-0000000000" + a.split(".")[-1].zfill(2)[-2:])}'
            f'</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>'
            f'onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/{d.get("name", "Yard%20Camera")} '
            f'onvif://www.onvif.org/hardware/{d.get("model", "IPC-Bullet")}</d:Scopes>'
            f'<d:XAddrs>http://{a}/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>').encode()


def onvif_server(address, port):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/onvif/device_service" or "GetCapabilities" not in self.headers.get("Content-Type", ""):
                self.send_response(404)
                self.end_headers()
                return
            body = ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
                    'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
                    '<env:Body><tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>'
                    f'http://{address}/onvif/Media</tt:XAddr></tt:Media></tds:Capabilities>'
                    '</tds:GetCapabilitiesResponse></env:Body></env:Envelope>').encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/soap+xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer((address, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    devices = json.loads(sys.argv[2])
    local = devices[0]["address"]
    sockets = {
        "wsd": group_socket(3702, WS_GROUP, local),
        "sadp": group_socket(37020, WS_GROUP, local),
        "dhip": group_socket(37810, DHIP_GROUP, local),
    }
    for d in devices:
        if d["kind"] == "onvif":
            onvif_server(d["address"], d.get("port", 80))
    print("READY", flush=True)
    by_fd = {s.fileno(): k for k, s in sockets.items()}
    while True:
        ready, _, _ = select.select(list(sockets.values()), [], [])
        for s in ready:
            data, sender = s.recvfrom(65536)
            kind = by_fd[s.fileno()]
            text = data.decode("utf-8", "replace")
            if kind == "sadp":
                m = re.search(r"<Probe><Uuid>([^<]*)</Uuid><Types>inquiry</Types></Probe>", text)
                if not m:
                    continue
                for d in devices:
                    if d["kind"] == "sadp":
                        send_from(d["address"], sender, sadp_answer(d, m.group(1)))
                    elif d["kind"] == "noise":
                        bad = sadp_answer(dict(d, reported="10.215.0.99"), m.group(1))
                        send_from(d["address"], sender, bad)  # names another host
                        send_from(d["address"], sender, b"\xff" * 40000)  # oversized
                        send_from(d["address"], sender, sadp_answer(dict(d, model="DS-2CD\xff"), m.group(1)).replace(b"\xc3\xbf", b"\xff"))
                        send_from(d["address"], sender, sadp_answer(d, m.group(1))[:90])  # cut off
            elif kind == "dhip":
                if b"DHDiscover.search" not in data:
                    continue
                for d in devices:
                    if d["kind"] == "dhip":
                        answer = dhip_answer(d)
                        send_from(d["address"], sender, answer)
                        send_from(d["address"], sender, answer)  # repeated
            elif kind == "wsd":
                m = re.search(r"<a:MessageID>([^<]*)</a:MessageID>", text)
                ns = re.search(r'xmlns:d="([^"]*)"', text)
                if not m or not ns or "NetworkVideoTransmitter" not in text:
                    continue
                for d in devices:
                    if d["kind"] == "wsd":
                        send_from(d["address"], sender, wsd_answer(d, m.group(1), ns.group(1)))


if __name__ == "__main__":
    sys.exit(main())

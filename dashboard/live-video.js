// Live video on a camera tile: WebRTC through the appliance's media server bridge when the
// media server is reachable, the camera's live HLS playlist otherwise (with hls.js light
// wherever the browser has media source extensions, natively only where it has none), a
// give-up after 12 s, and a watchdog that gives up once the picture stands still for 5 s,
// so the tile can go back to still frames.
import { fetchJSON, fetchWithin } from './shell/poll.js';

const GiveUpMs = 12000;
const StallMs = 5000;
const WatchEveryMs = 1000;
const OfferLimitMs = 5000;
const CapabilitiesLimitMs = 3000;
// Host candidates gather at once without ICE servers; do not hold the offer for long.
const GatherLimitMs = 1500;
export const HlsType = 'application/vnd.apple.mpegurl';
export const HlsModule = new URL('./assets/hls/hls.light.js', import.meta.url).href;

export const HlsConfig = Object.freeze({
  enableWorker: false,
  liveSyncDurationCount: 2,
  liveMaxLatencyDurationCount: 4,
  maxLiveSyncPlaybackRate: 1.08,
  maxBufferLength: 6,
  backBufferLength: 4,
});

let capabilities = null;

// The bridge's capabilities, asked once per page load; a failed request counts as all false.
export function liveCapabilities() {
  capabilities ??= fetchJSON('api/live/capabilities', CapabilitiesLimitMs, { cache: 'no-store' })
    .then((r) => (r.status === 200 && r.data && typeof r.data === 'object' ? r.data : {}))
    .catch(() => ({}));
  return capabilities;
}

// Media source extensions, which hls.js needs; a browser's own HLS is taken only without them
// (chromium claims HLS, yet fails on a live playlist that starts with one segment).
export function hasMediaSource() {
  return typeof globalThis.MediaSource === 'function' || typeof globalThis.ManagedMediaSource === 'function';
}

export function videoURL(camera, asset) {
  return `api/cameras/${encodeURIComponent(camera)}/video/${asset}`;
}

function waitForGathering(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      if (pc.iceGatheringState !== 'complete') return;
      pc.removeEventListener('icegatheringstatechange', done);
      resolve();
    };
    pc.addEventListener('icegatheringstatechange', done);
    setTimeout(resolve, GatherLimitMs);
  });
}

// Plays `playlist` ("grid.m3u8" or "main.m3u8") of `camera` in `video`. `onPlaying` is called
// once the video plays, `onFailure` once when the player gives up (nothing plays after 12 s,
// or every way failed). Returns the function that stops the player.
export function attachLiveVideo(video, { camera, playlist, onPlaying = () => {}, onFailure = () => {} }) {
  let stopped = false;
  let playing = false;
  let pc = null;
  let hls = null;

  const cleanup = () => {
    clearTimeout(timer);
    clearInterval(watchdog);
    video.removeEventListener('playing', onPlay);
    video.removeEventListener('error', onVideoError);
    if (pc) {
      pc.onconnectionstatechange = null;
      pc.ontrack = null;
      pc.close();
      pc = null;
    }
    if (hls) {
      hls.destroy();
      hls = null;
    }
    video.srcObject = null;
    video.removeAttribute('src');
    video.load();
  };
  const stop = () => {
    if (stopped) return;
    stopped = true;
    cleanup();
  };
  const fail = () => {
    if (stopped) return;
    stop();
    onFailure();
  };
  // The time shown, and when it last moved; a hidden page may pause the video.
  let shownTime = 0;
  let movedAt = 0;
  const onPlay = () => {
    if (stopped || playing) return;
    playing = true;
    clearTimeout(timer);
    shownTime = video.currentTime;
    movedAt = performance.now();
    onPlaying();
  };
  const onVideoError = () => { if (video.src) fail(); };
  const timer = setTimeout(() => { if (!playing) fail(); }, GiveUpMs);
  const watchdog = setInterval(() => {
    if (!playing || stopped) return;
    const now = performance.now();
    if (document.hidden || video.currentTime !== shownTime) {
      shownTime = video.currentTime;
      movedAt = now;
    } else if (now - movedAt >= StallMs) {
      fail();
    }
  }, WatchEveryMs);

  video.muted = true;
  video.playsInline = true;
  video.addEventListener('playing', onPlay);
  video.addEventListener('error', onVideoError);

  const play = () => { video.play().catch(() => {}); };

  async function playHLS() {
    if (stopped) return;
    if (pc) {
      pc.onconnectionstatechange = null;
      pc.close();
      pc = null;
      video.srcObject = null;
    }
    const url = videoURL(camera, playlist);
    if (!hasMediaSource()) {
      if (!video.canPlayType(HlsType)) {
        fail();
        return;
      }
      video.src = url;
      play();
      return;
    }
    let Hls;
    try {
      Hls = (await import(HlsModule)).default;
    } catch {
      fail();
      return;
    }
    if (stopped) return;
    if (!Hls?.isSupported?.()) {
      fail();
      return;
    }
    hls = new Hls({ ...HlsConfig });
    hls.on(Hls.Events.ERROR, (_event, data) => { if (data?.fatal) fail(); });
    hls.loadSource(url);
    hls.attachMedia(video);
    play();
  }

  async function playWebRTC() {
    pc = new RTCPeerConnection({ iceServers: [] });
    const own = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (event) => {
      if (stopped || own !== pc || video.srcObject) return;
      video.srcObject = event.streams[0] ?? new MediaStream([event.track]);
      play();
    };
    pc.onconnectionstatechange = () => {
      if (own !== pc) return;
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') playHLS();
    };
    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc);
    if (stopped || own !== pc) return;
    const profile = playlist === 'main.m3u8' ? 'main' : 'grid';
    const answer = await fetchWithin(
      `api/cameras/${encodeURIComponent(camera)}/webrtc?profile=${profile}`, OfferLimitMs,
      { method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp, cache: 'no-store' },
      async (r) => (r.ok ? r.text() : null));
    if (stopped || own !== pc) return;
    if (!answer) throw new Error('offer refused');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
  }

  (async () => {
    const canOffer = typeof RTCPeerConnection === 'function' && (playlist === 'grid.m3u8' || playlist === 'main.m3u8');
    if (canOffer) {
      const caps = await liveCapabilities();
      if (stopped) return;
      if (caps.webrtc === true) {
        try {
          await playWebRTC();
          return;
        } catch {
          // Refused or failed: the playlist is the way left.
        }
      }
    }
    await playHLS();
  })().catch(() => fail());

  return stop;
}

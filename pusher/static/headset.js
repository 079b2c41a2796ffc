// The headset's state as the service reports it, polled while the page is visible.

export const POLL_INTERVAL_MS = 2000;

const STATES = new Set(['no_adb', 'none', 'unauthorized', 'offline', 'no_mods', 'ok']);

// What the card says for each state: a headline, what to do, and the tone of its marker.
export function describeHeadset({ state, model }) {
  const name = model || 'The headset';
  switch (state) {
    case 'ok':
      return {
        tone: 'ok',
        title: model ? `Ready: ${model}` : 'Headset ready',
        detail: 'Connected with SongCore installed. Maps you add are installed right away.',
      };
    case 'no_mods':
      return {
        tone: 'warn',
        title: 'SongCore is not installed',
        detail: `${name} is connected, but has no folder for custom songs. Install the SongCore mod, start Beat Saber once, then come back here.`,
      };
    case 'unauthorized':
      return {
        tone: 'warn',
        title: 'Allow USB debugging on the headset',
        detail: 'Put the headset on and choose Allow in the USB debugging prompt. Tick "Always allow from this computer" so it is not asked again.',
      };
    case 'offline':
      return {
        tone: 'warn',
        title: 'The headset is not responding',
        detail: 'Unplug the USB cable and plug it in again. If that does not help, restart adb (run "adb kill-server") or restart the headset.',
      };
    case 'none':
      return {
        tone: 'warn',
        title: 'No headset connected',
        detail: 'Connect the Quest with a USB cable that carries data (not a charge-only cable) and wake it up by putting it on or pressing its power button.',
      };
    case 'no_adb':
      return {
        tone: 'error',
        title: 'Android platform tools are missing',
        detail: 'CubeLathe Dara talks to the headset through adb. Install the Android SDK platform tools so that adb is on your PATH; this page notices it by itself.',
      };
    case 'checking':
      return { tone: 'busy', title: 'Looking for the headset…', detail: 'This takes a moment.' };
    default:
      return {
        tone: 'busy',
        title: 'Could not reach the headset, retrying',
        detail: 'The last check did not finish. CubeLathe Dara keeps trying every few seconds.',
      };
  }
}

// { state, model } from an answer of the status endpoint; "unreachable" for anything else.
export async function readStatus(response) {
  if (!response.ok) return { state: 'unreachable' };
  try {
    const body = await response.json();
    if (body && STATES.has(body.state)) {
      return { state: body.state, model: typeof body.model === 'string' ? body.model.trim() : '' };
    }
  } catch {
    // A body that is not JSON is an answer of the HTTP layer, not of the status endpoint.
  }
  return { state: 'unreachable' };
}

// Polls one request at a time, the next one a fixed pause after the last answer, and none
// while the page is hidden. `onStatus` gets every answer; `refresh()` asks again at once.
export function startHeadsetPoller(onStatus, { interval = POLL_INTERVAL_MS } = {}) {
  let inFlight = false;
  let timer = null;

  const schedule = () => {
    clearTimeout(timer);
    timer = document.hidden ? null : setTimeout(poll, interval);
  };

  async function poll() {
    if (inFlight) return;
    clearTimeout(timer);
    timer = null;
    inFlight = true;
    let status;
    try {
      status = await readStatus(await fetch('/api/quest/status', { cache: 'no-store' }));
    } catch {
      status = { state: 'unreachable' };
    }
    inFlight = false;
    onStatus(status);
    schedule();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearTimeout(timer);
      timer = null;
    } else if (!inFlight) {
      poll();
    }
  });
  poll();
  return { refresh: poll };
}

// The headset's state as the service reports it, polled while the page is visible, and which
// of several connected devices the page installs on.

export const POLL_INTERVAL_MS = 2000;
// Listing the devices can take adb up to 20 s; after this long the card says it is waiting.
export const SLOW_AFTER_MS = 3000;

const STATES = new Set(['no_adb', 'none', 'unauthorized', 'offline', 'no_permission', 'no_mods', 'ok', 'several']);

export const UDEV_RULE = 'SUBSYSTEM=="usb", ATTR{idVendor}=="2833", TAG+="uaccess"';

// What the card says for each state: a headline, what to do, the tone of its marker, and
// `steps`: further instructions, each with a command or line to copy.
export function describeHeadset({ state, model, detail }) {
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
    case 'several':
      return {
        tone: 'warn',
        title: 'Several headsets are connected',
        detail: 'Choose the one to install maps on.',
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
    case 'no_permission':
      return {
        tone: 'warn',
        title: 'Not allowed to use the headset over USB',
        detail: 'This computer does not let you open the headset’s USB connection. If you installed CubeLathe Dara from its package, its udev rule allows it: unplug the headset and plug it in again.',
        steps: [
          {
            text: 'Not installed from the package? Add the rule yourself (2833 is the USB vendor ID of Meta’s headsets): put this line in /etc/udev/rules.d/70-quest.rules',
            code: UDEV_RULE,
          },
          { text: 'Then load the rule, and unplug the headset and plug it in again:', code: 'sudo udevadm control --reload-rules' },
        ],
      };
    case 'none':
      if (detail === 'adb_timeout') {
        return {
          tone: 'warn',
          title: 'adb did not answer',
          detail: 'The adb tool that talks to the headset did not list the devices within 20 seconds. Restart it with this command in a terminal; this page tries again by itself.',
          steps: [{ text: '', code: 'adb kill-server' }],
        };
      }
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
    case 'service_gone':
      return {
        tone: 'error',
        title: 'CubeLathe Dara is not running',
        detail: 'This page has lost the app: it was closed or has stopped. Start CubeLathe Dara again; this page reconnects by itself.',
      };
    case 'checking':
      return { tone: 'busy', title: 'Looking for the headset…', detail: 'This takes a moment.' };
    case 'waiting_adb':
      return {
        tone: 'busy',
        title: 'Still waiting for adb…',
        detail: 'adb is slow to list the connected devices; this can take up to 20 seconds.',
      };
    default:
      return {
        tone: 'busy',
        title: 'Could not reach the headset, retrying',
        detail: 'The last check did not finish. CubeLathe Dara keeps trying every few seconds.',
      };
  }
}

const text = (value) => (typeof value === 'string' ? value.trim() : '');

function readDevices(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((device) => device && typeof device.serial === 'string' && device.serial !== '')
    .map((device) => ({ serial: device.serial, state: text(device.state), model: text(device.model) }));
}

// { state, model, serial, devices, detail } from an answer of the status endpoint;
// "unreachable" for anything else.
export async function readStatus(response) {
  if (!response.ok) return { state: 'unreachable' };
  try {
    const body = await response.json();
    if (body && STATES.has(body.state)) {
      return {
        state: body.state,
        model: text(body.model),
        // A serial is compared and sent back as it is, never trimmed.
        serial: typeof body.serial === 'string' ? body.serial : '',
        devices: readDevices(body.devices),
        detail: text(body.detail),
      };
    }
  } catch {
    // A body that is not JSON is an answer of the HTTP layer, not of the status endpoint.
  }
  return { state: 'unreachable' };
}

// Which device the page asks about and installs on. The service names the chosen device in
// each answer, and picks another by its own rule when the asked one has gone; the page follows.
export class DeviceChoice {
  serial = '';
  // Models seen in earlier answers: the service names the others' models only while none is chosen.
  #models = new Map();

  choose(serial) {
    this.serial = serial;
  }

  // Takes an answer to a request that asked about `asked`. False when the user chose another
  // device since: that answer is about a choice no longer made.
  take(status, asked) {
    if (asked !== this.serial) return false;
    for (const device of status.devices ?? []) if (device.model) this.#models.set(device.serial, device.model);
    if (status.serial && status.model) this.#models.set(status.serial, status.model);
    if (status.serial) this.serial = status.serial;
    else if (status.state === 'several') this.serial = '';
    return true;
  }

  // The ready devices to choose from, [{ serial, model }] in the service's order; [] unless
  // more than one is ready.
  options(status) {
    const ready = (status.devices ?? []).filter((device) => device.state === 'ok');
    if (ready.length < 2) return [];
    return ready.map(({ serial, model }) => ({ serial, model: model || this.#models.get(serial) || '' }));
  }
}

// Polls one request at a time, the next one a fixed pause after the last answer, and none
// while the page is hidden. `serial()` names the device to ask about ('' for none);
// `onStatus(status, asked, askedAt)` gets every answer with the serial it asked about and
// when it asked (performance.now()); `onSlow()` is
// called once a request has run `slowAfter` ms. `refresh()` asks again at once, or as soon
// as the request in flight is answered.
export function startHeadsetPoller(onStatus, { serial = () => '', onSlow = () => {}, interval = POLL_INTERVAL_MS, slowAfter = SLOW_AFTER_MS } = {}) {
  let inFlight = false;
  let again = false;
  let timer = null;

  const schedule = () => {
    clearTimeout(timer);
    timer = document.hidden ? null : setTimeout(poll, interval);
  };

  async function poll() {
    if (inFlight) {
      again = true;
      return;
    }
    clearTimeout(timer);
    timer = null;
    inFlight = true;
    again = false;
    const asked = serial();
    const askedAt = performance.now();
    const url = asked ? `/api/quest/status?serial=${encodeURIComponent(asked)}` : '/api/quest/status';
    const slow = setTimeout(onSlow, slowAfter);
    let status;
    try {
      status = await readStatus(await fetch(url, { cache: 'no-store' }));
    } catch {
      // fetch fails this way only when no HTTP answer came: the service is not there.
      status = { state: 'service_gone' };
    }
    clearTimeout(slow);
    inFlight = false;
    onStatus(status, asked, askedAt);
    if (again && !document.hidden) poll();
    else schedule();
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

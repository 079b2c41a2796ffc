// The headset card's words for each state, how a status answer is read, which device the page
// follows, and the poller, against stand-ins for fetch and the page's document.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { DeviceChoice, UDEV_RULE, describeHeadset, readStatus, startHeadsetPoller } from '../../pusher/static/headset.js';

test('every state has its own headline; the ones with a fix to type give it to copy', () => {
  const states = ['ok', 'no_mods', 'several', 'unauthorized', 'offline', 'no_permission', 'none', 'no_adb', 'service_gone', 'checking', 'waiting_adb', 'unreachable'];
  const titles = states.map((state) => describeHeadset({ state }).title);
  titles.push(describeHeadset({ state: 'none', detail: 'adb_timeout' }).title);
  assert.equal(new Set(titles).size, titles.length, 'no two states share a headline');

  const timeout = describeHeadset({ state: 'none', detail: 'adb_timeout' });
  assert.equal(timeout.title, 'adb did not answer');
  assert.deepEqual(timeout.steps.map((step) => step.code), ['adb kill-server']);
  assert.match(timeout.detail, /tries again by itself/);

  const permission = describeHeadset({ state: 'no_permission' });
  assert.match(permission.detail, /installed CubeLathe Dara from its package.*unplug the headset and plug it in again/);
  assert.deepEqual(permission.steps.map((step) => step.code), [UDEV_RULE, 'sudo udevadm control --reload-rules']);
  assert.equal(UDEV_RULE, 'SUBSYSTEM=="usb", ATTR{idVendor}=="2833", TAG+="uaccess"');
  assert.match(permission.steps[0].text, /\/etc\/udev\/rules\.d\/70-quest\.rules/);
  assert.match(permission.steps[1].text, /unplug the headset and plug it in again/);

  const gone = describeHeadset({ state: 'service_gone' });
  assert.equal(gone.title, 'CubeLathe Dara is not running');
  assert.doesNotMatch(gone.detail, /headset/i, 'the headset is not the problem');
  assert.equal(describeHeadset({ state: 'ok', model: 'Quest 3' }).title, 'Ready: Quest 3');
});

const answer = (body, { status = 200 } = {}) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

test('status answers are read into the page\'s terms; anything else is "unreachable"', async () => {
  const cases = [
    {
      name: 'a chosen device among several',
      response: answer({
        state: 'ok',
        model: ' Quest 3 ',
        serial: 'A1',
        devices: [
          { serial: 'A1', state: 'ok', model: 'Quest 3' },
          { serial: 'B2', state: 'ok' },
          { serial: '', state: 'ok' },
          'junk',
          { state: 'offline' },
        ],
      }),
      status: {
        state: 'ok',
        model: 'Quest 3',
        serial: 'A1',
        devices: [
          { serial: 'A1', state: 'ok', model: 'Quest 3' },
          { serial: 'B2', state: 'ok', model: '' },
        ],
        detail: '',
      },
    },
    {
      name: 'a listing that timed out',
      response: answer({ state: 'none', devices: [], detail: 'adb_timeout' }),
      status: { state: 'none', model: '', serial: '', devices: [], detail: 'adb_timeout' },
    },
    { name: 'no device list at all', response: answer({ state: 'several' }), status: { state: 'several', model: '', serial: '', devices: [], detail: '' } },
    { name: 'a state this page does not know', response: answer({ state: 'sleeping' }), status: { state: 'unreachable' } },
    { name: 'an error page', response: answer('oops', { status: 500 }), status: { state: 'unreachable' } },
    { name: 'not JSON', response: answer('<html>'), status: { state: 'unreachable' } },
  ];
  for (const c of cases) assert.deepEqual(await readStatus(c.response), c.status, c.name);
});

const device = (serial, model = '') => ({ serial, state: 'ok', model });

test('the page follows the device the service answers about, unless the user chose since', () => {
  const choice = new DeviceChoice();
  assert.equal(choice.serial, '');
  // Two Quests and no rule to pick one: the service names both models.
  const several = { state: 'several', devices: [device('A1', 'Quest 3'), device('B2', 'Quest Pro'), { serial: 'C3', state: 'unauthorized', model: '' }] };
  assert.equal(choice.take(several, ''), true);
  assert.deepEqual(choice.options(several), [device('A1', 'Quest 3'), device('B2', 'Quest Pro')].map(({ serial, model }) => ({ serial, model })));

  choice.choose('B2');
  assert.equal(choice.take(several, ''), false, 'an answer to the question before the choice');
  assert.equal(choice.serial, 'B2');
  // Once one is chosen the service names only its model; the other's is remembered.
  const chosen = { state: 'ok', serial: 'B2', model: 'Quest Pro', devices: [device('A1'), device('B2')] };
  assert.equal(choice.take(chosen, 'B2'), true);
  assert.deepEqual(choice.options(chosen), [{ serial: 'A1', model: 'Quest 3' }, { serial: 'B2', model: 'Quest Pro' }]);

  // B2 went away: the service falls back to the one left, and the page goes with it.
  const fallback = { state: 'ok', serial: 'A1', model: 'Quest 3', devices: [device('A1')] };
  assert.equal(choice.take(fallback, 'B2'), true);
  assert.equal(choice.serial, 'A1');
  assert.deepEqual(choice.options(fallback), [], 'nothing to choose between');

  // No ready device: the choice stands for when it is back.
  assert.equal(choice.take({ state: 'none', devices: [] }, 'A1'), true);
  assert.equal(choice.serial, 'A1');
  // Several again and the chosen one not among the ready: none is chosen.
  choice.take({ state: 'several', devices: [device('D4'), device('E5')] }, 'A1');
  assert.equal(choice.serial, '');
});

// --- the poller ---

// A document that is visible until the test hides it, and a fetch whose answers the test gives.
function stage() {
  const doc = Object.assign(new EventTarget(), { hidden: false });
  globalThis.document = doc;
  const requests = [];
  globalThis.fetch = (url) =>
    new Promise((resolve, reject) => {
      requests.push({ url, answer: (body) => resolve(answer(body)), fail: () => reject(new TypeError('Failed to fetch')) });
    });
  return { requests };
}

afterEach(() => {
  delete globalThis.document;
  delete globalThis.fetch;
});

const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs `body` with a poller and stops its timers afterwards, by hiding the document.
async function withPoller(options, body) {
  const { requests } = stage();
  const seen = [];
  const poller = startHeadsetPoller((status, asked) => seen.push({ state: status.state, asked }), { interval: 10_000, ...options });
  try {
    await body({ requests, seen, poller });
  } finally {
    document.hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
  }
}

test('the poller names the chosen device, asks again after an answer when asked to, and tells a missing service apart', async () => {
  let serial = 'A 1&x';
  await withPoller({ serial: () => serial }, async ({ requests, seen, poller }) => {
    assert.deepEqual(requests.map((r) => r.url), ['/api/quest/status?serial=A%201%26x']);
    // The user chose another device while the first question runs: asked again at once after it.
    serial = '';
    poller.refresh();
    assert.equal(requests.length, 1, 'one request at a time');
    requests[0].answer({ state: 'ok', serial: 'A 1&x', model: 'Quest 3', devices: [] });
    await tick();
    assert.deepEqual(seen, [{ state: 'ok', asked: 'A 1&x' }]);
    assert.deepEqual(requests.map((r) => r.url), ['/api/quest/status?serial=A%201%26x', '/api/quest/status']);

    // No HTTP answer at all: the service is not there.
    requests[1].fail();
    await tick();
    assert.deepEqual(seen.at(-1), { state: 'service_gone', asked: '' });
    assert.equal(requests.length, 2, 'then waits its interval');
  });
});

test('a status request that runs long is reported while it runs, a quick one not', async () => {
  let slow = 0;
  await withPoller({ slowAfter: 30, onSlow: () => slow++ }, async ({ requests, poller }) => {
    await tick(60);
    assert.equal(slow, 1);
    requests[0].answer({ state: 'none', devices: [] });
    await tick();
    poller.refresh();
    requests[1].answer({ state: 'none', devices: [] });
    await tick(60);
    assert.equal(slow, 1, 'the second answer came in time');
  });
});

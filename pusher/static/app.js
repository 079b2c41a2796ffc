// The page: headset card, drop zone and the rows of the install queue, whose logic is in
// queue.js. Everything that comes from outside (file names, info file fields, error texts,
// models and serials) is set with textContent.

import { DeviceChoice, describeHeadset, startHeadsetPoller } from './headset.js';
import { characteristicLabel, difficultyLabel } from './map-info.js';
import { previewArchive } from './preview.js';
import { InstallQueue, hasArchiveVerdict } from './queue.js';
import { formatSize, isDeviceCode, isDisconnect, pushArchive } from './upload.js';

const $ = (id) => document.getElementById(id);

const ui = {
  headset: $('headset'),
  headsetTitle: $('headset-title'),
  headsetDetail: $('headset-detail'),
  headsetSteps: $('headset-steps'),
  devices: $('devices'),
  deviceOptions: $('device-options'),
  pick: $('pick'),
  input: $('file-input'),
  dropCatcher: $('drop-catcher'),
  refused: $('refused'),
  queue: $('queue'),
  summary: $('summary'),
  clear: $('clear'),
  retryAll: $('retry-all'),
  rows: $('rows'),
  gameHint: $('game-hint'),
  announcer: $('announcer'),
  rowTemplate: $('row-template'),
};

// The latest answer of the status endpoint (or what a push told about the headset since).
let headset = { state: 'checking', devices: [] };
// A status request has been running for a while: the card says so until it is answered.
let waitingForAdb = false;
const choice = new DeviceChoice();
let poller = null;
// { row, el, refs, coverUrl } for each row of the queue.
const views = new Map();
// The upload of the row being sent, to stop it with.
const uploads = new Map();
const queue = new InstallQueue({ onChange: (row) => renderStatus(views.get(row)) });

// --- headset card ---

// What the card last showed, so that an unchanged answer leaves the page (and screen readers) alone.
let shownCard = '';
let shownOptions = '';

function renderSteps(steps = []) {
  ui.headsetSteps.replaceChildren(
    ...steps.map(({ text, code }) => {
      const item = document.createElement('li');
      if (text) item.append(text, ' ');
      const command = document.createElement('code');
      command.className = 'command';
      command.textContent = code;
      item.append(command);
      return item;
    }),
  );
  ui.headsetSteps.hidden = steps.length === 0;
}

function deviceLabel({ serial, model }) {
  const label = document.createElement('label');
  label.className = 'device';
  const input = document.createElement('input');
  input.type = 'radio';
  input.name = 'device';
  input.value = serial;
  const name = document.createElement('span');
  name.className = 'device-model';
  name.textContent = model || 'Unknown device';
  const number = document.createElement('span');
  number.className = 'device-serial';
  number.textContent = serial;
  label.append(input, name, number);
  return label;
}

// The choice between ready devices, rebuilt only when they change so that the keyboard focus
// stays on the option it is on.
function renderDevices() {
  const options = choice.options(headset);
  const key = JSON.stringify(options);
  if (key !== shownOptions) {
    shownOptions = key;
    ui.deviceOptions.replaceChildren(...options.map(deviceLabel));
    ui.devices.hidden = options.length === 0;
  }
  for (const input of ui.deviceOptions.querySelectorAll('input')) input.checked = input.value === choice.serial;
}

function renderCard() {
  const { tone, title, detail, steps } = describeHeadset(waitingForAdb ? { state: 'waiting_adb' } : headset);
  const key = JSON.stringify([tone, title, detail, steps]);
  if (key !== shownCard) {
    shownCard = key;
    ui.headset.dataset.tone = tone;
    ui.headsetTitle.textContent = title;
    ui.headsetDetail.textContent = detail;
    renderSteps(steps);
  }
  renderDevices();
}

function takeStatus(status, asked, askedAt) {
  waitingForAdb = false;
  // An answer about a device no longer chosen is dropped; the poller asks again at once.
  if (choice.take(status, asked)) {
    headset = status;
    queue.setHeadsetReady(status.state === 'ok', askedAt);
  }
  renderCard();
  pump();
}

// What the card shows after a push whose outcome says the headset (or the service) went away,
// until the next status answer, which is asked for at once.
function headsetAfter(outcome) {
  if (outcome.code === 'unreachable') return 'service_gone';
  if (isDisconnect(outcome)) return 'checking';
  return isDeviceCode(outcome.code) ? outcome.code : '';
}

ui.deviceOptions.addEventListener('change', (e) => {
  choice.choose(e.target.value);
  // Nothing goes to either device until the service has answered about the chosen one.
  headset = { state: 'checking', devices: headset.devices };
  queue.setHeadsetReady(false);
  renderCard();
  poller.refresh();
  pump();
});

// --- rows ---

function baseName(fileName) {
  return fileName.replace(/\.zip$/i, '') || fileName;
}

function formatBpm(bpm) {
  return `${Number(bpm.toFixed(2))}\u00a0BPM`;
}

function createRow(row) {
  const { file } = row;
  const el = ui.rowTemplate.content.firstElementChild.cloneNode(true);
  const part = (name) => el.querySelector(`.${name}`);
  const view = {
    row,
    coverUrl: null,
    el,
    refs: {
      cover: part('cover-image'),
      song: part('song'),
      title: part('song-title'),
      sub: part('song-sub'),
      meta: part('song-meta'),
      diffs: part('diffs'),
      note: part('note'),
      fileName: part('file-name'),
      fileSize: part('file-size'),
      status: part('status-text'),
      bar: part('bar'),
      fill: part('bar-fill'),
      retry: part('retry'),
      cancel: part('cancel'),
      remove: part('remove'),
      failureNote: part('failure-note'),
      details: part('failure-details'),
      detailsText: part('details-text'),
    },
  };
  const { refs } = view;
  refs.title.textContent = baseName(file.name);
  refs.song.title = file.name;
  refs.meta.textContent = 'Reading the archive…';
  refs.fileName.textContent = file.name;
  refs.fileName.title = file.name;
  refs.fileSize.textContent = formatSize(file.size);
  refs.remove.setAttribute('aria-label', `Remove ${file.name}`);
  refs.retry.setAttribute('aria-label', `Retry ${file.name}`);
  refs.cancel.setAttribute('aria-label', `Cancel ${file.name}`);
  refs.retry.addEventListener('click', () => retry(view));
  refs.cancel.addEventListener('click', () => cancel(view));
  refs.remove.addEventListener('click', () => removeRow(view));
  views.set(row, view);
  ui.rows.append(el);
  showQueue();
  renderStatus(view);
  return view;
}

function showNote(view, text, tone) {
  view.refs.note.hidden = false;
  view.refs.note.dataset.tone = tone;
  view.refs.note.textContent = text;
}

function renderDifficulties(list, groups) {
  const labelled = groups.length > 1 || (groups[0] && groups[0].characteristic !== 'Standard');
  for (const group of groups) {
    const item = document.createElement('li');
    if (labelled) {
      const label = document.createElement('span');
      label.className = 'diff-set';
      label.textContent = characteristicLabel(group.characteristic);
      item.append(label);
    }
    for (const name of group.difficulties) {
      const chip = document.createElement('span');
      chip.className = 'diff';
      chip.dataset.difficulty = name;
      chip.textContent = difficultyLabel(name);
      item.append(chip);
    }
    list.append(item);
  }
  list.hidden = groups.length === 0;
}

function showPreview(view, { song, missing, cover, problem }) {
  const { row, refs } = view;
  if (problem) {
    refs.meta.textContent = '';
    if (!hasArchiveVerdict(row)) showNote(view, problem, 'muted');
    return;
  }
  if (song.title) refs.title.textContent = song.title;
  refs.sub.textContent = song.subTitle;
  refs.song.title = [song.title || baseName(row.file.name), song.subTitle].filter(Boolean).join(' — ');
  const meta = [];
  if (song.artist) meta.push(song.artist);
  if (song.mappers.length) meta.push(`mapped by ${song.mappers.join(', ')}`);
  if (song.bpm) meta.push(formatBpm(song.bpm));
  refs.meta.textContent = meta.join(' · ');
  refs.meta.title = refs.meta.textContent;
  renderDifficulties(refs.diffs, song.difficulties);
  queue.setMissing(row, missing.length);
  if (missing.length) {
    const list = missing.map(({ kind, file }) => `${file} (${kind})`).join(', ');
    showNote(view, `Missing from the archive: ${list}. The map may not load in the game.`, 'warn');
  }
  if (cover && view.el.isConnected) {
    view.coverUrl = URL.createObjectURL(cover);
    refs.cover.addEventListener('error', () => (refs.cover.hidden = true), { once: true });
    refs.cover.src = view.coverUrl;
    refs.cover.hidden = false;
  }
}

async function previewRow(view) {
  const preview = await previewArchive(view.row.file);
  if (view.el.isConnected) showPreview(view, preview);
}

function renderStatus(view) {
  const { row, refs } = view;
  const text = queue.statusText(row);
  view.el.dataset.state = queue.shownState(row);
  refs.status.textContent = text;
  const busy = row.state === 'uploading' || row.state === 'copying';
  refs.bar.hidden = !busy;
  refs.bar.classList.toggle('indeterminate', row.state === 'copying');
  if (row.state === 'uploading') {
    const percent = Math.floor(row.progress * 100);
    refs.bar.setAttribute('aria-valuenow', String(percent));
    refs.fill.style.width = `${percent}%`;
  } else {
    refs.bar.removeAttribute('aria-valuenow');
    refs.fill.style.removeProperty('width');
  }
  refs.bar.setAttribute('aria-label', `${text}: ${row.file.name}`);
  refs.retry.hidden = !queue.canRetry(row);
  refs.cancel.hidden = !queue.canCancel(row);
  refs.remove.hidden = busy;
  const { note, details } = queue.failureDetails(row);
  refs.failureNote.textContent = note;
  refs.failureNote.hidden = !note;
  refs.detailsText.textContent = details;
  refs.details.hidden = !details;
  if (!details) refs.details.open = false;
  // The service's verdict on the archive stands in for the preview's guess.
  if (hasArchiveVerdict(row) && refs.note.dataset.tone === 'muted') refs.note.hidden = true;
}

function discard(view) {
  views.delete(view.row);
  if (view.coverUrl) URL.revokeObjectURL(view.coverUrl);
  view.el.remove();
}

function removeRow(view) {
  const index = queue.rows.indexOf(view.row);
  if (!queue.remove(view.row)) return;
  discard(view);
  // Keep the keyboard where it was: on the next row, else on the file button.
  const next = queue.rows[index] ?? queue.rows[index - 1];
  (next ? views.get(next).refs.remove : ui.pick).focus();
  showQueue();
  updateSummary();
}

function retry(view) {
  queue.retry(view.row);
  pump();
  // The retry button is gone; the row's own remove button takes the focus while it is there.
  (view.refs.remove.hidden ? ui.pick : view.refs.remove).focus();
}

function cancel(view) {
  if (!queue.canCancel(view.row)) return;
  // The row's Retry button takes the focus once the upload has stopped (see send).
  uploads.get(view.row)?.abort();
}

// --- queue ---

function showQueue() {
  ui.queue.hidden = queue.rows.length === 0;
  document.body.classList.toggle('has-rows', queue.rows.length > 0);
}

function updateSummary() {
  ui.summary.textContent = queue.summary();
  ui.clear.hidden = !queue.hasFinished();
  ui.retryAll.hidden = !queue.hasRetryableFailures();
  ui.gameHint.hidden = !queue.hasInstalled();
}

// Starts the next archive if it may go, and tells screen readers what changed.
function pump() {
  const row = queue.startNext();
  if (row) send(row);
  updateSummary();
  const announcement = queue.takeAnnouncement();
  if (announcement) ui.announcer.textContent = announcement;
}

async function send(row) {
  const upload = new AbortController();
  uploads.set(row, upload);
  const outcome = await pushArchive(row.file, {
    // The device the card shows; the queue starts a row only while it is ready.
    serial: headset.serial,
    signal: upload.signal,
    onProgress: (fraction) => queue.progress(row, fraction),
    onSent: () => queue.sent(row),
  });
  uploads.delete(row);
  // A headset that went away holds back the rest until a new status says it is ready again.
  queue.finish(row, outcome);
  const state = outcome.ok ? '' : headsetAfter(outcome);
  if (state) {
    headset = { state, model: headset.model, devices: headset.devices };
    renderCard();
    poller.refresh();
  }
  // Only the row's Cancel button ends an upload this way, and it has just been hidden.
  if (outcome.code === 'cancelled') views.get(row)?.refs.retry.focus();
  pump();
}

function addFiles(files) {
  const { added, refused } = queue.add(files);
  for (const row of added) previewRow(createRow(row));
  ui.refused.textContent = refused.length
    ? `Not added, not a .zip map archive: ${refused.join(', ')}`
    : '';
  ui.refused.hidden = refused.length === 0;
  pump();
}

// --- picking and dropping ---

ui.pick.addEventListener('click', () => ui.input.click());
ui.input.addEventListener('change', () => {
  addFiles([...ui.input.files]);
  ui.input.value = '';
});
ui.retryAll.addEventListener('click', () => {
  queue.retryAllFailed();
  pump();
  ui.pick.focus();
});
ui.clear.addEventListener('click', () => {
  for (const row of queue.clearFinished()) discard(views.get(row));
  showQueue();
  ui.pick.focus();
  updateSummary();
});

// WebKitGTK no longer hands dropped files to the page's drop event; it still gives them to a
// file input. So while something is dragged over the page, a transparent file input covers the
// whole window and takes the drop; other browsers deliver the files either way. Because the
// catcher covers everything, leaving it means leaving the window.
const mayCarryFiles = (e) =>
  e.dataTransfer && [...e.dataTransfer.types].some((t) => t === 'Files' || t === 'text/uri-list');
const onCatcher = (e) => e.target === ui.dropCatcher;
const endDrag = () => document.body.classList.remove('dragging');
window.addEventListener('dragenter', (e) => {
  if (onCatcher(e) || !mayCarryFiles(e)) return;
  e.preventDefault();
  document.body.classList.add('dragging');
});
window.addEventListener('dragover', (e) => {
  if (onCatcher(e) || !mayCarryFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
});
window.addEventListener('dragleave', (e) => {
  if (onCatcher(e)) endDrag();
});
window.addEventListener('drop', (e) => {
  endDrag();
  // On the catcher the input takes the files itself and reports them through 'change'.
  if (onCatcher(e) || !mayCarryFiles(e)) return;
  e.preventDefault();
  addFiles([...e.dataTransfer.files]);
});
ui.dropCatcher.addEventListener('change', () => {
  addFiles([...ui.dropCatcher.files]);
  ui.dropCatcher.value = '';
});

poller = startHeadsetPoller(takeStatus, {
  serial: () => choice.serial,
  onSlow: () => {
    waitingForAdb = true;
    renderCard();
  },
});

// The page: headset card, drop zone and the install queue. Everything that comes from outside
// (file names, info file fields, error texts, the model) is set with textContent.

import { describeHeadset, startHeadsetPoller } from './headset.js';
import { asciiLower, characteristicLabel, difficultyLabel } from './map-info.js';
import { previewArchive } from './preview.js';
import { MAX_BODY_BYTES, failureSentence, isDeviceCode, pushArchive } from './upload.js';

const $ = (id) => document.getElementById(id);

const ui = {
  headset: $('headset'),
  headsetTitle: $('headset-title'),
  headsetDetail: $('headset-detail'),
  pick: $('pick'),
  input: $('file-input'),
  dropCatcher: $('drop-catcher'),
  refused: $('refused'),
  queue: $('queue'),
  summary: $('summary'),
  clear: $('clear'),
  rows: $('rows'),
  announcer: $('announcer'),
  rowTemplate: $('row-template'),
};

let headset = { state: 'checking', model: '' };
let poller = null;
const rows = [];
let active = null;
let workSinceIdle = false;
// The latest result, told to screen readers together with the summary when the queue drains.
let news = '';

// --- headset card ---

function showHeadset({ state, model = '' }) {
  if (state === headset.state && model === headset.model) return;
  headset = { state, model };
  const { tone, title, detail } = describeHeadset(headset);
  ui.headset.dataset.tone = tone;
  ui.headsetTitle.textContent = title;
  ui.headsetDetail.textContent = detail;
  for (const row of rows) if (row.state === 'waiting') renderStatus(row);
  pump();
}

// --- rows ---

function isZipName(name) {
  return asciiLower(name).endsWith('.zip');
}

function baseName(fileName) {
  return fileName.replace(/\.zip$/i, '') || fileName;
}

function formatSize(bytes) {
  if (bytes < 1000) return `${bytes} B`;
  const units = ['kB', 'MB', 'GB'];
  let value = bytes;
  let unit = -1;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function formatBpm(bpm) {
  return `${Number(bpm.toFixed(2))}\u00a0BPM`;
}

function createRow(file) {
  const el = ui.rowTemplate.content.firstElementChild.cloneNode(true);
  const part = (name) => el.querySelector(`.${name}`);
  const row = {
    file,
    state: 'waiting',
    progress: 0,
    outcome: null,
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
      remove: part('remove'),
    },
  };
  const { refs } = row;
  refs.title.textContent = baseName(file.name);
  refs.song.title = file.name;
  refs.meta.textContent = 'Reading the archive…';
  refs.fileName.textContent = file.name;
  refs.fileName.title = file.name;
  refs.fileSize.textContent = formatSize(file.size);
  refs.remove.setAttribute('aria-label', `Remove ${file.name}`);
  refs.retry.setAttribute('aria-label', `Retry ${file.name}`);
  refs.retry.addEventListener('click', () => retry(row));
  refs.remove.addEventListener('click', () => removeRow(row));
  rows.push(row);
  ui.rows.append(el);
  showQueue();
  renderStatus(row);
  return row;
}

function showNote(row, text, tone) {
  row.refs.note.hidden = false;
  row.refs.note.dataset.tone = tone;
  row.refs.note.textContent = text;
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

// When the service has said why the archive holds no map, the preview's guess is redundant.
const ARCHIVE_VERDICTS = new Set(['bad_zip', 'no_info']);
const hasArchiveVerdict = (row) => row.state === 'failed' && ARCHIVE_VERDICTS.has(row.outcome.code);

function showPreview(row, { song, missing, cover, problem }) {
  const { refs } = row;
  if (problem) {
    refs.meta.textContent = '';
    if (!hasArchiveVerdict(row)) showNote(row, problem, 'muted');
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
  if (missing.length) {
    const list = missing.map(({ kind, file }) => `${file} (${kind})`).join(', ');
    showNote(row, `Missing from the archive: ${list}. The map may not load in the game.`, 'warn');
  }
  if (cover && row.el.isConnected) {
    row.coverUrl = URL.createObjectURL(cover);
    refs.cover.addEventListener('error', () => (refs.cover.hidden = true), { once: true });
    refs.cover.src = row.coverUrl;
    refs.cover.hidden = false;
  }
}

async function previewRow(row) {
  const preview = await previewArchive(row.file);
  if (row.el.isConnected) showPreview(row, preview);
}

function statusText(row) {
  switch (row.state) {
    case 'waiting':
      return headset.state === 'ok' ? 'Waiting' : 'Waiting for the headset';
    case 'uploading':
      return `Uploading ${Math.floor(row.progress * 100)}%`;
    case 'copying':
      return 'Copying to the headset…';
    case 'installed':
      return `Installed as “${row.outcome.name}”`;
    default:
      return failureSentence(row.outcome);
  }
}

function renderStatus(row) {
  const { refs } = row;
  row.el.dataset.state = row.state;
  refs.status.textContent = statusText(row);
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
  refs.bar.setAttribute('aria-label', `${statusText(row)}: ${row.file.name}`);
  refs.retry.hidden = row.state !== 'failed';
  refs.remove.hidden = busy;
}

function setState(row, state, progress = 0) {
  row.state = state;
  row.progress = progress;
  renderStatus(row);
}

function finish(row, outcome) {
  row.outcome = outcome;
  setState(row, outcome.ok ? 'installed' : 'failed');
  if (hasArchiveVerdict(row) && row.refs.note.dataset.tone === 'muted') row.refs.note.hidden = true;
  news = outcome.ok ? `${row.file.name}: ${statusText(row)}.` : `${row.file.name} failed. ${statusText(row)}`;
}

function discard(row) {
  rows.splice(rows.indexOf(row), 1);
  if (row.coverUrl) URL.revokeObjectURL(row.coverUrl);
  row.el.remove();
}

function removeRow(row) {
  const index = rows.indexOf(row);
  if (index < 0 || row === active) return;
  discard(row);
  // Keep the keyboard where it was: on the next row, else on the file button.
  const next = rows[index] ?? rows[index - 1];
  (next ? next.refs.remove : ui.pick).focus();
  showQueue();
  updateSummary();
}

function retry(row) {
  row.outcome = null;
  setState(row, 'waiting');
  pump();
  // The retry button is gone; the row's own remove button takes the focus while it is there.
  (row.refs.remove.hidden ? ui.pick : row.refs.remove).focus();
}

// --- queue ---

function showQueue() {
  ui.queue.hidden = rows.length === 0;
  document.body.classList.toggle('has-rows', rows.length > 0);
}

function updateSummary() {
  const count = (state) => rows.filter((row) => row.state === state).length;
  const pending = count('waiting') + (active ? 1 : 0);
  let text = `${count('installed')} installed, ${count('failed')} failed`;
  if (pending) text += `, ${pending} to go`;
  if (pending && !active && headset.state !== 'ok') text += ' (waiting for the headset)';
  ui.summary.textContent = text;
  ui.clear.hidden = !rows.some((row) => row.state === 'installed' || row.state === 'failed');
  return text;
}

// Installs one archive at a time, and only while the headset is ready.
function pump() {
  const waiting = (row) => row.state === 'waiting';
  const next = !active && headset.state === 'ok' ? rows.find(waiting) : undefined;
  if (next) send(next);
  const text = updateSummary();
  const drained = workSinceIdle && !active && !rows.some(waiting);
  if (drained) workSinceIdle = false;
  if (news || drained) ui.announcer.textContent = [news, drained && `Done: ${text}.`].filter(Boolean).join(' ');
  news = '';
}

async function send(row) {
  active = row;
  workSinceIdle = true;
  setState(row, 'uploading');
  const outcome = await pushArchive(row.file, {
    onProgress: (fraction) => row.state === 'uploading' && setState(row, 'uploading', fraction),
    onSent: () => setState(row, 'copying'),
  });
  active = null;
  finish(row, outcome);
  // A headset that went away since the last poll holds back the rest until it is ready again.
  if (!outcome.ok && isDeviceCode(outcome.code)) {
    showHeadset({ state: outcome.code, model: headset.model });
    poller.refresh();
  }
  pump();
}

function addFiles(files) {
  const refused = [];
  for (const file of files) {
    if (!isZipName(file.name)) {
      refused.push(file.name || 'a file without a name');
      continue;
    }
    const row = createRow(file);
    if (file.size > MAX_BODY_BYTES) finish(row, { ok: false, code: 'too_large' });
    previewRow(row);
  }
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
ui.clear.addEventListener('click', () => {
  for (const row of rows.filter((r) => r.state === 'installed' || r.state === 'failed')) discard(row);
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

poller = startHeadsetPoller(showHeadset);

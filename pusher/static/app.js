// The page: headset card, drop zone and the rows of the install queue, whose logic is in
// queue.js. Everything that comes from outside (file names, info file fields, error texts,
// the model) is set with textContent.

import { describeHeadset, startHeadsetPoller } from './headset.js';
import { characteristicLabel, difficultyLabel } from './map-info.js';
import { previewArchive } from './preview.js';
import { InstallQueue, hasArchiveVerdict } from './queue.js';
import { isDeviceCode, pushArchive } from './upload.js';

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
// { row, el, refs, coverUrl } for each row of the queue.
const views = new Map();
const queue = new InstallQueue({ onChange: (row) => renderStatus(views.get(row)) });

// --- headset card ---

function showHeadset({ state, model = '' }) {
  if (state === headset.state && model === headset.model) return;
  headset = { state, model };
  const { tone, title, detail } = describeHeadset(headset);
  ui.headset.dataset.tone = tone;
  ui.headsetTitle.textContent = title;
  ui.headsetDetail.textContent = detail;
  queue.setHeadsetReady(state === 'ok');
  pump();
}

// --- rows ---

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
      remove: part('remove'),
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
  refs.retry.addEventListener('click', () => retry(view));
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
  view.el.dataset.state = row.state;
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
  refs.retry.hidden = row.state !== 'failed';
  refs.remove.hidden = busy;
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

// --- queue ---

function showQueue() {
  ui.queue.hidden = queue.rows.length === 0;
  document.body.classList.toggle('has-rows', queue.rows.length > 0);
}

function updateSummary() {
  ui.summary.textContent = queue.summary();
  ui.clear.hidden = !queue.hasFinished();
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
  const outcome = await pushArchive(row.file, {
    onProgress: (fraction) => queue.progress(row, fraction),
    onSent: () => queue.sent(row),
  });
  queue.finish(row, outcome);
  // A headset that went away since the last poll holds back the rest until it is ready again.
  if (!outcome.ok && isDeviceCode(outcome.code)) {
    showHeadset({ state: outcome.code, model: headset.model });
    poller.refresh();
  }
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

poller = startHeadsetPoller(showHeadset);

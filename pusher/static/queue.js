// The install queue without its page: which files it takes, the state of each row (waiting,
// uploading, copying, installed, failed), which row may start, and what the rows, the summary
// and the screen reader announcement say. One archive is sent at a time, and only while the
// headset is ready.

import { asciiLower } from './map-info.js';
import { MAX_BODY_BYTES, failureSentence } from './upload.js';

// When the service has said why the archive holds no map, the preview's guess is redundant.
const ARCHIVE_VERDICTS = new Set(['bad_zip', 'no_info']);

export function hasArchiveVerdict(row) {
  return row.state === 'failed' && ARCHIVE_VERDICTS.has(row.outcome.code);
}

const isZipName = (name) => asciiLower(name).endsWith('.zip');
const isWaiting = (row) => row.state === 'waiting';
const isFinished = (row) => row.state === 'installed' || row.state === 'failed';

export class InstallQueue {
  // { file, state, progress, outcome } in the order the files were added. `progress` is the
  // uploaded fraction while uploading; `outcome` is pushArchive's value once finished.
  rows = [];
  #active = null;
  #ready = false;
  #workSinceIdle = false;
  // The latest result, told together with the summary when the queue drains.
  #news = '';
  #onChange;

  // `onChange(row)` follows every later change of a row that add() returned.
  constructor({ onChange }) {
    this.#onChange = onChange;
  }

  // Rows for the .zip files in `files`, and the names of the others, which are not added.
  add(files) {
    const added = [];
    const refused = [];
    for (const file of files) {
      if (!isZipName(file.name)) {
        refused.push(file.name || 'a file without a name');
        continue;
      }
      const row = { file, state: 'waiting', progress: 0, outcome: null };
      // The service would refuse it only once the whole upload is over.
      if (file.size > MAX_BODY_BYTES) this.#settle(row, { ok: false, code: 'too_large' });
      this.rows.push(row);
      added.push(row);
    }
    return { added, refused };
  }

  setHeadsetReady(ready) {
    if (ready === this.#ready) return;
    this.#ready = ready;
    for (const row of this.rows) if (isWaiting(row)) this.#onChange(row);
  }

  // Starts the first waiting row if nothing is being sent and the headset is ready; that row,
  // else null.
  startNext() {
    const row = !this.#active && this.#ready ? this.rows.find(isWaiting) : undefined;
    if (!row) return null;
    this.#active = row;
    this.#workSinceIdle = true;
    this.#set(row, 'uploading');
    return row;
  }

  progress(row, fraction) {
    if (row.state === 'uploading') this.#set(row, 'uploading', fraction);
  }

  // The upload is over: the service copies the map to the headset.
  sent(row) {
    if (row.state === 'uploading') this.#set(row, 'copying');
  }

  finish(row, outcome) {
    if (row !== this.#active) return;
    this.#active = null;
    this.#settle(row, outcome);
    this.#onChange(row);
  }

  retry(row) {
    if (row.state !== 'failed') return;
    row.outcome = null;
    this.#set(row, 'waiting');
  }

  // False for the row being sent, which stays.
  remove(row) {
    const index = this.rows.indexOf(row);
    if (index < 0 || row === this.#active) return false;
    this.rows.splice(index, 1);
    return true;
  }

  // Takes out the installed and failed rows and returns them.
  clearFinished() {
    const finished = this.rows.filter(isFinished);
    this.rows = this.rows.filter((row) => !isFinished(row));
    return finished;
  }

  hasFinished() {
    return this.rows.some(isFinished);
  }

  statusText(row) {
    switch (row.state) {
      case 'waiting':
        return this.#ready ? 'Waiting' : 'Waiting for the headset';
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

  summary() {
    const count = (state) => this.rows.filter((row) => row.state === state).length;
    const pending = count('waiting') + (this.#active ? 1 : 0);
    let text = `${count('installed')} installed, ${count('failed')} failed`;
    if (pending) text += `, ${pending} to go`;
    if (pending && !this.#active && !this.#ready) text += ' (waiting for the headset)';
    return text;
  }

  // What screen readers are told now: the latest result, and the summary once the work since
  // the queue was last idle is done; '' when there is nothing new. Each is told once.
  takeAnnouncement() {
    const drained = this.#workSinceIdle && !this.#active && !this.rows.some(isWaiting);
    if (drained) this.#workSinceIdle = false;
    const text = [this.#news, drained && `Done: ${this.summary()}.`].filter(Boolean).join(' ');
    this.#news = '';
    return text;
  }

  #set(row, state, progress = 0) {
    row.state = state;
    row.progress = progress;
    this.#onChange(row);
  }

  #settle(row, outcome) {
    row.outcome = outcome;
    row.state = outcome.ok ? 'installed' : 'failed';
    row.progress = 0;
    const status = this.statusText(row);
    this.#news = outcome.ok ? `${row.file.name}: ${status}.` : `${row.file.name} failed. ${status}`;
  }
}

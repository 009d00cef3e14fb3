// What the lines, profiles, bouquets and admins pages share: one list loaded
// from the admin API and one dialog that creates or edits a record of it.
//
// A page spreads recordDialog(path, defaults) into its component, where
// defaults() makes the form of a new record (also the form before any
// dialog opens, so that the dialog's bindings always find their fields),
// and supplies
//   formOf(record)  the form of an existing record
//   payload(form)   the body to send (a copy of the form the page may change)
//   load()          reloads the list
// and may supply onOpen(), run whenever the dialog opens.
import Alpine from 'alpinejs';
import { api } from '../lib/api.js';
import { fieldError } from '../lib/format.js';

export function toast(message, type) {
  if (message) Alpine.store('toast').push(message, type);
}

// Empty text of the named fields becomes null: the API treats null as "no
// value" while an empty text fails its number and date rules.
export function nullEmpty(body, fields) {
  for (const f of fields) if (body[f] === '' || body[f] === undefined) body[f] = null;
  return body;
}

// The record's value for a form field: absent values become empty text.
export function field(record, key) {
  const v = record[key];
  return v === null || v === undefined ? '' : v;
}

// Loads `path` with `query` and hands the list to `apply`; a failure is
// shown as an error toast unless `quiet`.
export async function loadList(path, query, apply, quiet = false) {
  try {
    const res = await api('GET', path, null, query);
    if (res) apply(res);
  } catch (err) {
    if (!quiet) toast(err.message, 'error');
  }
}

export function recordDialog(path, defaults) {
  return {
    loading: true,
    saving: false,
    modal: false,
    editing: null,
    form: defaults(),
    errors: {},

    error(name) {
      return fieldError({ errors: this.errors }, name);
    },

    openCreate() {
      this.editing = null;
      this.form = defaults();
      this.errors = {};
      if (this.onOpen) this.onOpen();
      this.modal = true;
    },

    openEdit(record) {
      this.editing = record;
      this.form = this.formOf(record);
      this.errors = {};
      if (this.onOpen) this.onOpen();
      this.modal = true;
    },

    async save() {
      if (this.saving) return;
      this.saving = true;
      this.errors = {};
      try {
        const body = this.payload({ ...this.form });
        const res = this.editing
          ? await api('PUT', `${path}/${this.editing.id}`, body)
          : await api('POST', path, body);
        // null: the session was refused and the page is on its way to a
        // reload or the sign-in page.
        if (res === null) return;
        this.modal = false;
        toast(res.message);
        this.load();
      } catch (err) {
        this.errors = (err && err.errors) || {};
        toast(err.message, 'error');
      } finally {
        this.saving = false;
      }
    },

    // Asks `question`, then sends `method` to `url`, shows the answer's
    // message and reloads; a refusal is shown as an error toast.
    async confirmed(question, method, url) {
      if (!window.confirm(question)) return;
      try {
        const res = await api(method, url);
        if (res === null) return;
        toast(res.message);
        this.load();
      } catch (err) {
        toast(err.message, 'error');
      }
    },

    remove(record, question) {
      return this.confirmed(question, 'DELETE', `${path}/${record.id}`);
    },
  };
}

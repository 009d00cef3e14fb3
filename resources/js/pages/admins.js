// The administrators page: every account in one table and the dialog that
// creates or edits one.
import { field, loadList, recordDialog } from './record-dialog.js';

// The form of a new record.
const defaults = () => ({ name: '', email: '', password: '' });

export default function adminsPage() {
  return {
    ...recordDialog('/user', defaults),
    users: [],

    init() {
      this.load();
    },

    destroy() {},

    async load() {
      this.loading = true;
      await loadList('/user', { per_page: 100 }, (res) => { this.users = res.data || []; });
      this.loading = false;
    },


    formOf(u) {
      return { name: field(u, 'name'), email: field(u, 'email'), password: '' };
    },

    // An edit without a new password must not send one: the account keeps
    // its password and its other API tokens.
    payload(body) {
      if (this.editing && !body.password) delete body.password;
      return body;
    },

    removeAdmin(u) {
      if (u.is_me) return undefined;
      return this.remove(u, `Delete admin "${u.email}"?`);
    },
  };
}

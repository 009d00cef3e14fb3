// The adminsPage component: filled in with its page.
export default function adminsPage() {
  return {
    init() {},
    destroy() {},
  };
}

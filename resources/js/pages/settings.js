// The settingsPage component: filled in with its page.
export default function settingsPage() {
  return {
    init() {},
    destroy() {},
  };
}

// The dashboardPage component: filled in with its page.
export default function dashboardPage() {
  return {
    init() {},
    destroy() {},
  };
}

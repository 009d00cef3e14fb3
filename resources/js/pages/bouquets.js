// The bouquetsPage component: filled in with its page.
export default function bouquetsPage() {
  return {
    init() {},
    destroy() {},
  };
}

// The accessTokensPage component: filled in with its page.
export default function accessTokensPage() {
  return {
    init() {},
    destroy() {},
  };
}

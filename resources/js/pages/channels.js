// The channelsPage component: filled in with its page.
export default function channelsPage() {
  return {
    init() {},
    destroy() {},
  };
}

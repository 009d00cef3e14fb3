// The channelPage component: filled in with its page.
export default function channelPage() {
  return {
    init() {},
    destroy() {},
  };
}

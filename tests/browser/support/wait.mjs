// Waiting for the page to reach a state. The page answers asynchronously
// (requests, redraws, transitions), so assertions are retried until they
// hold; the limit only bounds a hang, it measures nothing.
export async function eventually(check, { timeout = 5000, interval = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Gives the page's queued work (answers already received, microtasks) a
// chance to run, so a test can say that something did NOT happen.
// (Page timers may be under the test's clock, so this uses message-port
// tasks, which the clock leaves alone.)
export async function settle(page, rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    await page.evaluate(
      () =>
        new Promise((r) => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => r();
          ch.port2.postMessage(0);
        }),
    );
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The accessibility pass and the screenshots of a workbench view. The pass
// runs axe-core on the parts of the page a view draws (the stage, an open
// dialog) and keeps the critical and serious violations; the screenshots go
// into the test artifacts.
import fs from 'node:fs/promises';
import path from 'node:path';

import { AxeBuilder } from '@axe-core/playwright';

import { artifactsDir } from './env.mjs';

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The critical and serious violations inside `include` (selectors), each
// as "rule: target (summary)".
export async function seriousViolations(page, include = ['#view-stage']) {
  let builder = new AxeBuilder({ page }).withTags(TAGS);
  for (const selector of include) builder = builder.include(selector);
  const { violations } = await builder.analyze();
  return violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary?.split('\n').slice(1, 2).join('').trim()})`));
}

// Saves a screenshot of the page as <name>-<width>x<height>.png.
export async function saveScreenshot(page, name) {
  await fs.mkdir(artifactsDir, { recursive: true });
  const { width, height } = page.viewportSize();
  const file = path.join(artifactsDir, `${name}-${width}x${height}.png`);
  await page.screenshot({ path: file });
  return file;
}

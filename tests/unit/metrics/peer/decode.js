// Test-only: decodes each compressed base64 histogram given as an argument
// with hdr-histogram-js and prints what that library sees as "name value"
// lines, ending each histogram with "end".
'use strict';
const hdr = require('hdr-histogram-js');

const percentiles = [0, 50, 90, 99, 99.9, 100];

for (const text of process.argv.slice(2)) {
  const h = hdr.decodeFromCompressedBase64(text, 64);
  const empty = h.totalCount === 0;
  const lines = [
    `significantFigures ${h.numberOfSignificantValueDigits}`,
    `highestTrackableValue ${h.highestTrackableValue}`,
    `totalCount ${h.totalCount}`,
    `min ${empty || h.getCountAtValue(0) > 0 ? 0 : h.minNonZeroValue}`,
    `max ${empty ? 0 : h.maxValue}`,
    `mean ${h.mean}`,
  ];
  for (const p of percentiles) lines.push(`percentile ${p} ${h.getValueAtPercentile(p)}`);
  const it = h.recordedValuesIterator;
  it.reset();
  while (it.hasNext()) {
    const v = it.next();
    lines.push(`bucket ${h.lowestEquivalentValue(v.valueIteratedTo)} ${v.countAtValueIteratedTo}`);
  }
  lines.push('end');
  console.log(lines.join('\n'));
}

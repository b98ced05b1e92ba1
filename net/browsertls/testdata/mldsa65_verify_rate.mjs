// Prints how many ML-DSA-65 verifications a second @noble/post-quantum does on the
// first case of a vectors file ("publicKey message signature" in hex).
//   node mldsa65_verify_rate.mjs <node_modules dir> <vectors file> <count>
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir, file, countText] = process.argv.slice(2);
const mod = await import(pathToFileURL(path.join(dir, '@noble/post-quantum/ml-dsa.js')).href);
const [pk, msg, sig] = readFileSync(file, 'utf8').split('\n')[0].split(' ')
  .map((h) => (h === '-' ? new Uint8Array() : new Uint8Array(Buffer.from(h, 'hex'))));
const count = Number(countText);
for (let i = 0; i < 20; i++) mod.ml_dsa65.verify(sig, msg, pk);  // warm up the JIT
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  if (!mod.ml_dsa65.verify(sig, msg, pk)) throw new Error('does not verify');
}
console.log((count * 1e9) / Number(process.hrtime.bigint() - start));

// ML-DSA-65 for the REALITY test server, from the @noble/post-quantum package
// (pure ML-DSA, empty context), with the key pair of a 32-byte seed:
//   node mldsa65_sign.mjs <node_modules dir> <seed hex> public     prints the public key
//   node mldsa65_sign.mjs <node_modules dir> <seed hex> <message hex>  prints the signature
// in hex.
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir, seedHex, what] = process.argv.slice(2);
const mod = await import(pathToFileURL(path.join(dir, '@noble/post-quantum/ml-dsa.js')).href);
const dsa = mod.ml_dsa65;
const { publicKey, secretKey } = dsa.keygen(Buffer.from(seedHex, 'hex'));
const out = what === 'public' ? publicKey : dsa.sign(Buffer.from(what, 'hex'), secretKey);
console.log(Buffer.from(out).toString('hex'));

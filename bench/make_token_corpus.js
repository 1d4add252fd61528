#!/usr/bin/env node
// Writes a large mixed text for the token benchmark: prose-like runs of words drawn from the
// test corpus (English, Russian, CJK, code, JSON, emoji), interleaved with material that is
// new each time (numbers, identifiers, hex and Base64 blobs, white-space runs), so that a
// piece cache cannot carry the whole run. Deterministic for a given size.
//
//   node bench/make_token_corpus.js OUTPUT [MEGABYTES=8]
"use strict";
const fs = require("fs");
const path = require("path");

const output = process.argv[2];
const megabytes = Number(process.argv[3] || 8);
if (!output) {
  process.stderr.write("usage: make_token_corpus.js OUTPUT [MEGABYTES]\n");
  process.exit(2);
}

let seed = 0x2545f491;
function random() {  // xorshift32: the same corpus on every machine
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));

const corpusDir = path.join(__dirname, "..", "tests", "data", "tokens");
const words = [];
for (const name of fs.readdirSync(corpusDir).sort()) {
  for (const w of fs.readFileSync(path.join(corpusDir, name), "utf8").split(/\s+/u)) if (w) words.push(w);
}
const alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const b64 = alnum + "+/";
const chars = (alphabet, n) => { let s = ""; for (let i = 0; i < n; ++i) s += alphabet[int(0, alphabet.length - 1)]; return s; };
const separators = [" ", " ", " ", " ", " ", " ", ", ", ". ", "\n", "\r\n", "\t", "  ", "\n\n", "    "];

const target = megabytes * 1024 * 1024;
const parts = [];
let size = 0;
while (size < target) {
  let chunk = "";
  const kind = random();
  if (kind < 0.80) {
    for (let n = int(5, 40); n > 0; --n) chunk += pick(words) + pick(separators);
  } else if (kind < 0.86) {
    chunk = String(int(0, 1e9)) + "." + String(int(0, 99999)) + " ";
  } else if (kind < 0.92) {
    chunk = chars(alnum, int(3, 12)) + "_" + chars(alnum, int(3, 12)) + "(" + int(0, 999) + "); ";
  } else if (kind < 0.96) {
    chunk = "0x" + chars("0123456789abcdef", int(8, 40)) + " " + chars(b64, int(20, 120)) + "==\n";
  } else {
    chunk = " ".repeat(int(1, 30)) + "\n".repeat(int(1, 4)) + "\t".repeat(int(0, 6));
  }
  parts.push(chunk);
  size += Buffer.byteLength(chunk);
}
fs.writeFileSync(output, parts.join(""));

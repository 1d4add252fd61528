#!/usr/bin/env node
// Reference token ids for the tests: reads a JSON array of texts from the file named by the
// first argument and prints a JSON array holding, for each text, the ids that the npm package
// `tiktoken` (cl100k_base, encode_ordinary) gives.
// The package is looked up in KORVEX_PEERS_DIR (the folder scripts/peers prints).
"use strict";
const fs = require("fs");
const path = require("path");

const peers = process.env.KORVEX_PEERS_DIR;
const tiktoken = peers ? require(require.resolve("tiktoken", { paths: [path.resolve(peers)] }))
                       : require("tiktoken");

const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const enc = tiktoken.get_encoding("cl100k_base");
try {
  const ids = texts.map((t) => Array.from(enc.encode_ordinary(t)));
  process.stdout.write(JSON.stringify(ids));
} finally {
  enc.free();
}

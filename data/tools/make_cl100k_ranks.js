#!/usr/bin/env node
// Writes the cl100k_base rank table in the standard text form (one line per token: the token's
// bytes in Base64, a blank, its rank) from the npm package `tiktoken`.
//
//   node data/tools/make_cl100k_ranks.js [PEERS_DIR] > data/cl100k_base.tiktoken
//
// PEERS_DIR is the folder scripts/peers prints (it holds node_modules/tiktoken); without it the
// package is looked up the usual way. The output must match the checksum kept beside this
// script (tiktoken 1.0.22 gives it):
//   (cd data && sha256sum -c tools/cl100k_base.tiktoken.sha256)
//   223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7
"use strict";
const path = require("path");

const peers = process.argv[2] || process.env.KORVEX_PEERS_DIR;
const request = "tiktoken/encoders/cl100k_base.json";
const encoder = peers ? require(require.resolve(request, { paths: [path.resolve(peers)] }))
                      : require(request);

// The package packs the table as lines "! FIRST_RANK TOKEN TOKEN ...": consecutive ranks from
// FIRST_RANK, each token already in Base64.
const rows = [];
for (const line of encoder.bpe_ranks.split("\n")) {
  if (line.trim() === "") continue;
  const fields = line.split(" ");
  if (fields[0] !== "!") throw new Error("unexpected rank line: " + line.slice(0, 40));
  const first = Number.parseInt(fields[1], 10);
  for (let i = 2; i < fields.length; ++i) rows.push([fields[i], first + i - 2]);
}
rows.sort((a, b) => a[1] - b[1]);
for (let i = 1; i < rows.length; ++i) {
  if (rows[i][1] === rows[i - 1][1]) throw new Error("rank " + rows[i][1] + " appears twice");
}
process.stdout.write(rows.map(([b64, rank]) => b64 + " " + rank + "\n").join(""));

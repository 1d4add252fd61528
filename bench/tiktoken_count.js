#!/usr/bin/env node
// The reference side of bench/tokens.sh: for each file, one line
// "COUNT<TAB>SECONDS<TAB>CPU_SECONDS<TAB>FILE" with the wall and processor time of the
// encode_ordinary call alone (reading the file and loading the encoder are not counted).
"use strict";
const fs = require("fs");
const path = require("path");
const { performance } = require("perf_hooks");

const peers = process.env.KORVEX_PEERS_DIR;
const tiktoken = peers ? require(require.resolve("tiktoken", { paths: [path.resolve(peers)] }))
                       : require("tiktoken");
const enc = tiktoken.get_encoding("cl100k_base");
for (const file of process.argv.slice(2)) {
  const text = fs.readFileSync(file, "utf8");
  const cpuStart = process.cpuUsage();
  const start = performance.now();
  const ids = enc.encode_ordinary(text);
  const seconds = (performance.now() - start) / 1000;
  const cpu = process.cpuUsage(cpuStart);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  process.stdout.write(`${ids.length}\t${seconds.toFixed(6)}\t${cpuSeconds.toFixed(6)}\t${file}\n`);
}
enc.free();

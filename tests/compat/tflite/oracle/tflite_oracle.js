// Runs .tflite models on TensorFlow Lite compiled to WebAssembly, so our
// runtime's outputs can be compared with it.
//
//   node tflite_oracle.js <package dir> run <manifest.json>
//     manifest: [{"model": path, "inputs": [paths], "outputs": [paths]}];
//     inputs are raw tensor bytes; the outputs are written the same way. A
//     model that fails gets "<first output>.error" with the reason.
//   node tflite_oracle.js <package dir> serve <model> [threads]
//     reads a count per line from stdin, runs that many inferences and
//     answers with the nanoseconds they took (for benchmarks).
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

async function loadModule(packageDir, simd) {
  const wasmDir = path.join(packageDir, 'node_modules', '@tensorflow', 'tfjs-tflite', 'wasm');
  const base = simd ? 'tflite_web_api_cc_simd' : 'tflite_web_api_cc';
  const factory = require(path.join(wasmDir, base + '.js'));
  return factory({
    wasmBinary: fs.readFileSync(path.join(wasmDir, base + '.wasm')),
    print: () => {},
    printErr: (text) => process.stderr.write(text + '\n'),
  });
}

function createRunner(module, bytes, threads) {
  const ptr = module._malloc(bytes.length);
  module.HEAPU8.set(bytes, ptr);
  const result = module.TFLiteWebModelRunner.CreateFromBufferAndOptions(ptr, bytes.length, {
    numThreads: threads,
    enableProfiling: false,
    maxProfilingBufferEntries: 1024,
  });
  if (!result.ok()) {
    const message = result.errorMessage();
    module._free(ptr);
    throw new Error('cannot create the runner: ' + message);
  }
  return {runner: result.value(), ptr};
}

function tensors(vector) {
  const list = [];
  for (let i = 0; i < vector.size(); i++) list.push(vector.get(i));
  vector.delete();
  return list;
}

function bytesOf(tensor) {
  const view = tensor.data();
  return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
}

async function runManifest(module, manifestPath) {
  const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  for (const entry of manifest) {
    const errorPath = entry.outputs[0] + '.error';
    try {
      const {runner, ptr} = createRunner(module, fs.readFileSync(entry.model), 1);
      const inputs = tensors(runner.GetInputs());
      if (inputs.length !== entry.inputs.length)
        throw new Error(`model has ${inputs.length} inputs, ${entry.inputs.length} given`);
      inputs.forEach((t, i) => {
        const data = fs.readFileSync(entry.inputs[i]);
        const target = bytesOf(t);
        if (data.length !== target.length)
          throw new Error(`input ${i} needs ${target.length} bytes, ${data.length} given`);
        target.set(data);
      });
      if (!runner.Infer()) throw new Error('inference failed');
      const outputs = tensors(runner.GetOutputs());
      if (outputs.length !== entry.outputs.length)
        throw new Error(`model has ${outputs.length} outputs, ${entry.outputs.length} expected`);
      outputs.forEach((t, i) => fs.writeFileSync(entry.outputs[i], bytesOf(t)));
      runner.delete();
      module._free(ptr);
      if (fs.existsSync(errorPath)) fs.unlinkSync(errorPath);
    } catch (e) {
      fs.writeFileSync(errorPath, String(e && e.message ? e.message : e));
    }
  }
}

async function serve(module, modelPath, threads) {
  const {runner} = createRunner(module, fs.readFileSync(modelPath), threads);
  const inputs = tensors(runner.GetInputs());
  inputs.forEach((t) => {
    const view = t.data();
    for (let i = 0; i < view.length; i++) view[i] = ((i * 7919) % 255) / 255;
  });
  const lines = readline.createInterface({input: process.stdin});
  process.stdout.write('ready\n');
  for await (const line of lines) {
    const count = parseInt(line, 10);
    if (!(count > 0)) break;
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) {
      if (!runner.Infer()) throw new Error('inference failed');
    }
    process.stdout.write(String(process.hrtime.bigint() - start) + '\n');
  }
}

async function main() {
  const [packageDir, mode, ...rest] = process.argv.slice(2);
  if (mode === 'run') {
    await runManifest(await loadModule(packageDir, false), rest[0]);
  } else if (mode === 'serve') {
    await serve(await loadModule(packageDir, true), rest[0], parseInt(rest[1] || '1', 10));
  } else {
    throw new Error('usage: tflite_oracle.js <package dir> run <manifest> | serve <model> [threads]');
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});

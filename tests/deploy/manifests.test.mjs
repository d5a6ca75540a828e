// The Kubernetes manifests in deploy/kubernetes, checked offline against the
// Kubernetes API's own types: the models of the Kubernetes project's
// JavaScript client, generated from the API's OpenAPI schema. Each YAML
// document becomes a constant of its kind's type, and the TypeScript compiler
// (strict, in memory) rejects a misspelt field, a value of the wrong type or
// a missing required field. The check is shown to catch each of those on
// copies of the real manifests with one fault put in, and then the objects'
// references to each other are checked: labels, names and ports.
//
//   node --test tests/deploy/     (after npm ci in tests/deploy)

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const manifestDir = join(here, "..", "..", "deploy", "kubernetes");

// apiVersion and kind of each object the manifests may hold, to its type.
const TYPES = {
  "apps/v1 Deployment": "V1Deployment",
  "v1 Service": "V1Service",
  "policy/v1 PodDisruptionBudget": "V1PodDisruptionBudget",
  "autoscaling/v2 HorizontalPodAutoscaler": "V2HorizontalPodAutoscaler",
};

function loadManifests() {
  const docs = [];
  for (const file of readdirSync(manifestDir).filter((f) => f.endsWith(".yaml")).sort()) {
    for (const doc of parseAllDocuments(readFileSync(join(manifestDir, file), "utf8"))) {
      assert.deepEqual(doc.errors, [], `${file}: YAML errors`);
      const object = doc.toJS();
      if (object !== null) docs.push({ file, object, type: TYPES[`${object.apiVersion} ${object.kind}`] });
    }
  }
  return docs;
}

// The compiler's complaints about each of `sources` ({name: [{type, object}]}),
// all checked in one program: {name: [message, ...]}.
function typeErrors(sources) {
  const options = {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    types: [],
  };
  const files = {};
  for (const [name, docs] of Object.entries(sources)) {
    const types = [...new Set(docs.map((d) => d.type))].join(", ");
    const constants = docs.map((d, i) => `export const object${i}: ${d.type} = ${JSON.stringify(d.object, null, 2)};`);
    // Inside tests/deploy, so that the client's package resolves from here.
    files[join(here, `${name}.ts`)] = `import type { ${types} } from "@kubernetes/client-node";\n${constants.join("\n")}\n`;
  }
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  const fileExists = host.fileExists.bind(host);
  const readFile = host.readFile.bind(host);
  host.getSourceFile = (path, language, ...rest) =>
    path in files ? ts.createSourceFile(path, files[path], language) : getSourceFile(path, language, ...rest);
  host.fileExists = (path) => path in files || fileExists(path);
  host.readFile = (path) => files[path] ?? readFile(path);
  const program = ts.createProgram(Object.keys(files), options, host);
  const errors = Object.fromEntries(Object.keys(sources).map((name) => [name, []]));
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const name = d.file ? d.file.fileName.slice(here.length + 1, -".ts".length) : "";
    const where = d.file ? `line ${d.file.getLineAndCharacterOfPosition(d.start).line + 1}: ` : "";
    (errors[name] ??= []).push(where + ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  }
  return errors;
}

// One fault each, put into a copy of the real Deployment.
const FAULTS = {
  misspeltField: (d) => {
    const c = d.spec.template.spec.containers[0];
    c.readinesProbe = c.readinessProbe;
    delete c.readinessProbe;
  },
  numberAsString: (d) => { d.spec.replicas = "3"; },
  stringAsBoolean: (d) => { d.spec.template.spec.containers[0].securityContext.readOnlyRootFilesystem = "true"; },
  missingRequiredField: (d) => { delete d.spec.selector; },
  listAsObject: (d) => { d.spec.template.spec.securityContext.seccompProfile = [{ type: "RuntimeDefault" }]; },
};

const manifests = loadManifests();
const find = (kind) => manifests.find((m) => m.object.kind === kind)?.object;

test("every object is of a kind the check knows", () => {
  assert.ok(manifests.length > 0, `no manifests in ${manifestDir}`);
  for (const m of manifests) {
    assert.ok(m.type, `${m.file}: ${m.object.apiVersion} ${m.object.kind} is not one of ${Object.keys(TYPES)}`);
  }
  assert.deepEqual(manifests.map((m) => m.object.kind).sort(),
    ["Deployment", "HorizontalPodAutoscaler", "PodDisruptionBudget", "Service"]);
});

test("the manifests match the API's types, and each kind of fault is caught", () => {
  const deployment = manifests.find((m) => m.type === "V1Deployment");
  const sources = { manifests };
  for (const [name, fault] of Object.entries(FAULTS)) {
    const object = structuredClone(deployment.object);
    fault(object);
    sources[`fault_${name}`] = [{ ...deployment, object }];
  }
  const errors = typeErrors(sources);
  assert.deepEqual(errors.manifests, [], "the manifests do not match the API's types");
  assert.deepEqual(errors[""] ?? [], [], "the check itself does not compile");
  for (const name of Object.keys(FAULTS)) {
    assert.ok(errors[`fault_${name}`].length > 0, `the check missed a fault: ${name}`);
  }
});

test("the objects refer to each other and to the service's port", () => {
  const deployment = find("Deployment");
  const service = find("Service");
  const budget = find("PodDisruptionBudget");
  const autoscaler = find("HorizontalPodAutoscaler");
  const podLabels = deployment.spec.template.metadata.labels;
  const selects = (selector) => Object.entries(selector).every(([k, v]) => podLabels[k] === v);

  assert.ok(selects(deployment.spec.selector.matchLabels), "the Deployment's selector misses its own pods");
  assert.ok(selects(service.spec.selector), "the Service selects no pod of the Deployment");
  assert.ok(selects(budget.spec.selector.matchLabels), "the budget covers no pod of the Deployment");
  assert.deepEqual(autoscaler.spec.scaleTargetRef,
    { apiVersion: deployment.apiVersion, kind: "Deployment", name: deployment.metadata.name });
  assert.ok(autoscaler.spec.minReplicas <= deployment.spec.replicas);

  const container = deployment.spec.template.spec.containers[0];
  assert.deepEqual(service.spec.ports.map((p) => [p.port, p.targetPort]), [[80, 10000]]);
  for (const probe of [container.readinessProbe, container.livenessProbe]) {
    assert.deepEqual(probe.httpGet, { path: "/", port: 10000 });
  }
  // The autoscaler's CPU utilisation is a share of the request: it needs one.
  assert.ok(container.resources.requests.cpu, "no CPU request for the autoscaler to measure against");
});

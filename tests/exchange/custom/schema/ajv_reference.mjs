// Reference answers for the schema tests, from ajv (draft 2020-12), the page's dev dependency.
//
//   node ajv_reference.mjs <ui folder> <request.json>
//
// The request: {"documents_dir": folder of the *.json documents, "registered": [names],
// "cases": [{"document": name} or {"schema": schema}, with "instance": value]}.
// Prints {"answers": [true | false | {"error": text}, ...]}, one per case, in order.
//
// The documents are set up the way the program's registry sets them up: the registered documents
// (with the intent document's external `request` definition removed), plus "custom_envelope" and
// "maker_envelope" derived from the two WebSocket envelopes. `format` is an annotation only.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [uiDir, requestPath] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(uiDir), "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;

const request = JSON.parse(readFileSync(requestPath, "utf8"));
const load = (name) => JSON.parse(readFileSync(path.join(request.documents_dir, `${name}.json`), "utf8"));

const ajv = new Ajv2020({
  strict: true,
  strictTypes: false,
  strictTuples: false,
  strictRequired: false,
  validateFormats: false,
  allErrors: false,
  logger: false,
});

for (const name of request.registered) {
  const document = load(name);
  if (name === "custom_rfq_intent" && document.$defs?.request?.$ref === "intent_request.json") {
    delete document.$defs.request;
  }
  ajv.addSchema(document);
}

const derived = {};
{
  const envelope = load("ws_envelope");
  envelope.oneOf = envelope.oneOf.filter((branch) => {
    const kind = branch?.properties?.type?.const;
    return typeof kind === "string" && kind.length >= 7 && kind.startsWith("custom_");
  });
  derived.custom_envelope = envelope;
  const maker = load("ws_maker_envelope");
  maker.oneOf = maker.oneOf.filter((branch) => branch?.$ref !== "ws_envelope.json");
  derived.maker_envelope = maker;
}

const compiled = new Map();
function validator(testCase) {
  const key = testCase.document !== undefined ? `document:${testCase.document}` : `schema:${JSON.stringify(testCase.schema)}`;
  if (!compiled.has(key)) {
    let entry;
    try {
      if (testCase.document !== undefined) {
        const name = testCase.document;
        if (derived[name]) {
          entry = ajv.compile(derived[name]);
        } else {
          const id = load(name).$id;
          entry = ajv.getSchema(id);
          if (!entry) throw new Error(`no registered document ${name}`);
        }
      } else {
        entry = ajv.compile(testCase.schema);
      }
    } catch (error) {
      entry = { error: String(error.message ?? error) };
    }
    compiled.set(key, entry);
  }
  return compiled.get(key);
}

const answers = request.cases.map((testCase) => {
  const validate = validator(testCase);
  if (typeof validate !== "function") return validate;
  try {
    return validate(testCase.instance) === true;
  } catch (error) {
    return { error: String(error.message ?? error) };
  }
});
process.stdout.write(JSON.stringify({ answers }));

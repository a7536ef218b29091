"""The application's embedded JSON Schema documents, used here to check what clients send.

The documents are read from the source tree (src/exchange/custom/schema/documents), the same files
the application embeds; references between them resolve against these files only, never fetched.
"""

import json
import os

import jsonschema
from jsonschema import Draft202012Validator

BASE = "https://api.veltrano.example/schemas/v1/"

_HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENTS_DIR = os.path.normpath(
    os.path.join(_HERE, "..", "..", "..", "src", "exchange", "custom", "schema", "documents"))


class Documents:
    def __init__(self, folder=DOCUMENTS_DIR):
        self.by_name = {}
        store = {}
        for entry in sorted(os.listdir(folder)):
            if not entry.endswith(".json"):
                continue
            with open(os.path.join(folder, entry), encoding="utf-8") as f:
                document = json.load(f)
            self.by_name[entry[:-5]] = document
            store[document["$id"]] = document
        self._store = store
        self._validators = {}

    def validator(self, name, pointer=""):
        """A validator for document `name`, or for the definition at `pointer` inside it."""
        key = (name, pointer)
        found = self._validators.get(key)
        if found is None:
            document = self.by_name[name]
            schema = {"$ref": document["$id"] + ("#" + pointer if pointer else "")}
            resolver = jsonschema.RefResolver(base_uri=document["$id"], referrer=document,
                                              store=self._store, handlers={"http": _not_here, "https": _not_here})
            found = Draft202012Validator(schema, resolver=resolver)
            self._validators[key] = found
        return found

    def client_branch(self, kind):
        """The pointer of the WebSocket envelope's branch for a client frame kind, or None (server
        frames are the branches that require a server_ts)."""
        for i, branch in enumerate(self.by_name["ws_envelope"]["oneOf"]):
            if branch.get("properties", {}).get("type", {}).get("const") == kind:
                return None if "server_ts" in branch.get("required", []) else f"/oneOf/{i}"
        return None

    def server_branch(self, kind):
        """The pointer of the WebSocket envelope's branch for a server frame kind, or None."""
        for name in ("ws_envelope", "ws_maker_envelope"):
            for i, branch in enumerate(self.by_name[name].get("oneOf", [])):
                if branch.get("properties", {}).get("type", {}).get("const") == kind \
                        and "server_ts" in branch.get("required", []):
                    return name, f"/oneOf/{i}"
        if kind == "custom_quotes_withdraw_all_ack":
            return "ws_maker_envelope", "/$defs/withdraw_all_ack"
        return None

    def errors(self, value, name, pointer=""):
        """The first failure of `value` against the document, as one short text, or None."""
        error = jsonschema.exceptions.best_match(self.validator(name, pointer).iter_errors(value))
        if error is None:
            return None
        where = "/".join(str(p) for p in error.absolute_path) or "(top)"
        return f"{where}: {error.message}"[:300]


def _not_here(uri):
    raise jsonschema.exceptions.RefResolutionError(f"{uri} is not one of the embedded documents")


_documents = None


def documents():
    global _documents
    if _documents is None:
        _documents = Documents()
    return _documents

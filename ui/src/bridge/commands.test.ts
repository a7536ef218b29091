// @vitest-environment node
/// <reference types="node" />
// The page's command map must say exactly what the native command table says: the same names in
// the same order, and for each command the same argument keys, kinds and optional flags.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { COMMAND_ARGS, COMMAND_NAMES, type ArgKind } from "./commands";

const TABLE_SOURCE = fileURLToPath(new URL("../../../src/lib/commands/table.cpp", import.meta.url));

const NATIVE_KINDS: Record<string, ArgKind> = {
  Text: "text",
  U64: "u64",
  Bool: "bool",
  TextList: "textList",
  Record: "record",
  // The Make and Take requests, the exchange-side maker risk policy, the loss-limit action, the
  // chart interval, the sheet withdrawal action and the asset settings draft and apply request are
  // records on the page's side; the native side reads each with its own reader.
  MakeRequest: "record",
  TakeInput: "record",
  ChartInterval: "record",
  SheetAction: "record",
  AssetSettings: "record",
  ApplyRequest: "record",
  ExchangeRiskPolicy: "record",
  MakerLossAction: "record",
  // So are the agent program's kind, the agent configuration and selection, the hard limits and
  // the maker risk policy.
  AgentKind: "record",
  AgentConfiguration: "record",
  AgentSelection: "record",
  HardLimits: "record",
  MakerRiskPolicy: "record",
};

interface NativeArg {
  key: string;
  kind: ArgKind;
  optional?: true;
}

function readNativeTable(source: string): Map<string, NativeArg[]> {
  const argLists = new Map<string, NativeArg[]>();
  for (const [, name, body] of source.matchAll(/constexpr Arg (\w+)\[\] = \{([\s\S]*?)\};/g)) {
    const args: NativeArg[] = [];
    for (const [, key, type, optional] of body.matchAll(/\{"(\w+)", (\w+)(?:, (true|false))?\}/g)) {
      const kind = NATIVE_KINDS[type];
      if (!kind) throw new Error(`unknown argument type ${type} in ${name}`);
      args.push(optional === "true" ? { key, kind, optional: true } : { key, kind });
    }
    argLists.set(name, args);
  }

  const list = /constexpr Command kCommands\[\] = \{([\s\S]*?)\n\};/.exec(source)?.[1];
  if (!list) throw new Error("the command list was not found");
  const commands = new Map<string, NativeArg[]>();
  for (const [, name, args] of list.matchAll(/\{"(\w+)", Run::\w+, (\{\}|\w+),/g)) {
    if (args === "{}") {
      commands.set(name, []);
      continue;
    }
    const found = argLists.get(args);
    if (!found) throw new Error(`the argument list ${args} of ${name} was not found`);
    commands.set(name, found);
  }
  return commands;
}

describe("the page's command map", () => {
  const native = readNativeTable(readFileSync(TABLE_SOURCE, "utf8"));

  it("names the native commands, in the native order", () => {
    expect(native.size).toBe(56);
    expect(COMMAND_NAMES).toEqual([...native.keys()]);
  });

  it.each([...native.entries()])("%s takes the native arguments", (name, args) => {
    const page = COMMAND_ARGS[name as keyof typeof COMMAND_ARGS].map((arg) => ({ ...arg }));
    expect(page).toEqual(args);
  });
});

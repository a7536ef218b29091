// The Take bridge: every Take action goes through the one "take_action" command.
import { call } from "../bridge/commands";
import type { TakeBridge } from "./types";

export const nativeTakeBridge: TakeBridge = {
  act: (input) => call("take_action", { input }),
};

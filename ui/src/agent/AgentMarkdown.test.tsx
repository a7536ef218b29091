import { describe, expect, it, vi } from "vitest";
import { testRoot } from "../test/dom";
import { AgentMarkdown } from "./AgentMarkdown";

// The renderer underneath, counted, to see when the agent text is drawn again.
const markdownDraws = vi.hoisted(() => vi.fn());
vi.mock("react-markdown", async (original) => {
  const actual = await original<typeof import("react-markdown")>();
  return {
    ...actual,
    default: (props: Parameters<typeof actual.default>[0]) => {
      markdownDraws();
      return actual.default(props);
    },
  };
});

const dom = testRoot();

function draw(text: string) {
  dom.render(<AgentMarkdown text={text} />);
  return dom.host.querySelector(".agent-markdown") as HTMLElement;
}

/** Every attribute that could navigate, load or run something. */
function reachingAttributes(root: HTMLElement): string[] {
  return [...root.querySelectorAll("*")].flatMap((element) =>
    element.getAttributeNames().filter((name) => /^(href|src|srcset|action|style)$|^on/.test(name)),
  );
}

describe("agent texts", () => {
  it.each<[string, string, string, string]>([
    ["a link", "See [the docs](https://example.com/x) now.", "See the docs now.", "p"],
    ["a javascript: link", "[click](javascript:alert(1))", "click", "p"],
    ["a literal autolink", "Go to https://example.com/steal today", "Go to https://example.com/steal today", "p"],
    ["an image", "Before ![a chart](https://example.com/p.png) after", "Before a chart after", "p .agent-markdown-image"],
    ["an image without alternative text", "Before ![](https://example.com/p.png) after", "Before after", "p"],
    ["an HTML block", "Hello\n\n<script>alert(1)</script>\n\n<div onclick=\"x()\">boxed</div>\n\nBye", "Hello Bye", "p"],
    ["inline HTML", "a <b>bold</b> <img src=x onerror=alert(1)> word", "a bold word", "p"],
  ])("%s is drawn as plain text", (_, text, shown, selector) => {
    const root = draw(text);
    expect(root.textContent?.replace(/\s+/g, " ").trim()).toBe(shown);
    expect(root.querySelector(selector)).not.toBeNull();
    expect(root.querySelectorAll("a, img, script, div div, button, input, iframe")).toHaveLength(0);
    expect(reachingAttributes(root)).toEqual([]);
  });

  it("draws every heading level as a paragraph of strong text", () => {
    const root = draw("# One\n\n###### Six\n\nBody");
    const headings = [...root.querySelectorAll("p.agent-markdown-heading > strong")].map((node) => node.textContent);
    expect(headings).toEqual(["One", "Six"]);
    expect(root.querySelectorAll("h1, h2, h3, h4, h5, h6")).toHaveLength(0);
  });

  it("puts a table in a focusable scroll container with each cell's alignment", () => {
    const root = draw("| Asset | Edge | Size |\n|:--|:-:|--:|\n| BTC | 0.02 | 5 |");
    const container = root.querySelector(".agent-markdown-table") as HTMLElement;
    expect(container.tabIndex).toBe(0);
    expect(container.querySelector("table thead tr th")?.textContent).toBe("Asset");
    const aligns = (selector: string) => [...root.querySelectorAll(selector)].map((cell) => cell.getAttribute("data-align"));
    expect(aligns("th")).toEqual(["left", "center", "right"]);
    expect(aligns("td")).toEqual(["left", "center", "right"]);
    expect([...root.querySelectorAll("td")].map((cell) => cell.textContent)).toEqual(["BTC", "0.02", "5"]);
  });

  it("keeps plain formatting and unwraps anything else to its content", () => {
    const root = draw("**bold** _it_ ~~gone~~ `x`\n\n> quoted\n\n- [x] done\n- item\n\n```\ncode\n```\n\n---");
    expect(root.querySelector("strong")?.textContent).toBe("bold");
    expect(root.querySelector("em")?.textContent).toBe("it");
    expect(root.querySelector("pre code")?.textContent).toBe("code\n");
    expect(root.querySelectorAll("li")).toHaveLength(2);
    expect(root.querySelectorAll("del, blockquote, hr, input")).toHaveLength(0);
    expect(root.textContent).toContain("gone");
    expect(root.textContent).toContain("quoted");
  });

  it("draws again only when the text changes", () => {
    const tree = (text: string, round: number) => (
      <section data-round={round}>
        <AgentMarkdown text={text} />
      </section>
    );
    dom.render(tree("one", 1));
    const drawn = markdownDraws.mock.calls.length;
    dom.render(tree("one", 2));
    expect(markdownDraws.mock.calls.length).toBe(drawn);
    dom.render(tree("two", 3));
    expect(markdownDraws.mock.calls.length).toBe(drawn + 1);
    expect(dom.host.textContent).toBe("two");
  });
});

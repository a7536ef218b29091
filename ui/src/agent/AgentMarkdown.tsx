// Every agent text in the page goes through this renderer. An agent reply is outside input: it may
// hold links, images or raw HTML meant to navigate, load or run something. Nothing of that kind
// survives here: raw HTML is skipped, every URL is emptied, a link is drawn as its text and an
// image as its alternative text, and only a short list of plain elements is kept (any other element
// is replaced by its content).
import { memo, type ReactNode } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";

/** The elements an agent text may produce; everything else is unwrapped to its content. */
export const AGENT_MARKDOWN_ELEMENTS: readonly string[] = [
  "p",
  "br",
  "strong",
  "em",
  "code",
  "pre",
  "ul",
  "ol",
  "li",
  "table",
  "thead",
  "tbody",
  "tr",
  "th",
  "td",
  "a",
  "img",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
];

const REMARK_PLUGINS = [remarkGfm];

/** No URL of an agent text reaches the document. */
const emptyUrl = () => "";

interface Children {
  children?: ReactNode;
}

const Heading = ({ children }: Children) => (
  <p className="agent-markdown-heading">
    <strong>{children}</strong>
  </p>
);

/** A table cell's column alignment from the Markdown table's delimiter row, or nothing. */
function alignmentOf(node: ExtraProps["node"]): string | undefined {
  const align = node?.properties?.align;
  return typeof align === "string" && align ? align : undefined;
}

// Each component builds its element from the children alone, so no attribute of the source (a
// URL, a class, an inline style) is passed on.
const COMPONENTS: Components = {
  h1: Heading,
  h2: Heading,
  h3: Heading,
  h4: Heading,
  h5: Heading,
  h6: Heading,
  a: ({ children }) => <>{children}</>,
  img: ({ alt }) => (alt ? <span className="agent-markdown-image">{alt}</span> : null),
  table: ({ children }) => (
    <div className="agent-markdown-table" tabIndex={0}>
      <table>{children}</table>
    </div>
  ),
  th: ({ node, children }) => <th data-align={alignmentOf(node)}>{children}</th>,
  td: ({ node, children }) => <td data-align={alignmentOf(node)}>{children}</td>,
  code: ({ children }) => <code>{children}</code>,
  ol: ({ node, children }) => {
    const start = node?.properties?.start;
    return <ol start={typeof start === "number" ? start : undefined}>{children}</ol>;
  },
};

/** An agent text as GitHub-flavoured Markdown, drawn again only when the text changes. */
export const AgentMarkdown = memo(function AgentMarkdown({ text }: { text: string }) {
  return (
    <div className="agent-markdown">
      <Markdown
        remarkPlugins={REMARK_PLUGINS}
        allowedElements={AGENT_MARKDOWN_ELEMENTS}
        unwrapDisallowed
        skipHtml
        urlTransform={emptyUrl}
        components={COMPONENTS}
      >
        {text}
      </Markdown>
    </div>
  );
});

// core/html_sanitize.h — HTML written by a model or a web page, made safe to put into a page of
// our own that a browser opens without the service's sanitizer around it (the offline report).
//
// The allow-list is the browser interface's (DOMPurify's default HTML elements and attributes,
// less the same forbidden tags and attributes): scripts, styles, frames, objects, forms and their
// controls, base, link, meta, SVG and MathML never pass; event handlers, style, srcset, action,
// formaction and background attributes are removed; attribute values that are addresses must be
// http(s), mailto, tel and the like (relative ones too), data: only for images and media; links
// open in a new tab without access to the opener. Forbidden and unknown elements are unwrapped
// (their text kept), except those whose content is code or metadata (script, style, template,
// noscript, head, svg, math, iframe, ...), which go with their content. Comments are dropped.
#pragma once

#include <string>
#include <string_view>

namespace core::html {

// The sanitized HTML of a fragment (the body's content of the parsed input, re-serialised).
// Input beyond the parser's limits comes back as escaped text in a <pre>, never as markup.
std::string sanitize(std::string_view html);

}  // namespace core::html

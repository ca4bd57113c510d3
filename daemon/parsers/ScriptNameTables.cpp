/*
 * Answers whether a script word belongs to a fixed vocabulary, by exact spelling. The first table
 * feeds a hash set that isKnownScriptName builds on its first call and only reads afterwards; the
 * second is plain data which that lookup does not consult. The entries are views of string
 * literals, so the tables and the keys of the set stay valid for the whole run and no text is
 * copied. The include matters for linkage too: a const object at namespace scope can be used from
 * other sources because the header has declared it extern.
 */
#include "parsers/ScriptNameTables.h"

#include <unordered_set>

// The stated size has to match the entries: one too many fails to compile, but one too few is
// filled up with an empty view, and isKnownScriptName would then accept the empty word. Case
// counts, so "location" and "Location" need separate entries, and "[abc]" matches just those five
// characters, not the letter a.
const std::array<std::string_view, 353> ScriptKnownNames = {
    "spell", "const", "customDictionaryOpen", "clientInformation", "null", "new", "alert", "break",
    "export", "return", "case", "for", "switch", "comment", "function", "this", "continue", "if",
    "typeof", "default", "import", "var", "delete", "in", "void", "do", "label", "while", "else",
    "new", "with", "alert", "isFinite", "isPrototypeOf", "personalbar", "anchor", "anchors",
    "isNan", "plugin", "area", "java", "print", "arguments", "JavaArray", "prompt", "Array",
    "JavaClass", "prototype", "assign", "JavaObject", "radio", "blur", "JavaPackage", "ref",
    "boolean", "length", "RegExp", "button", "Link", "releaseEvents", "callee", "location",
    "reset", "caller", "Location", "resizeBy", "captureEvents", "locationbar", "resizeTo",
    "checkbox", "Math", "routeEvent", "clearInterval", "menubar", "scroll", "clearTimeout",
    "MimeType", "scrollbars", "close", "moveBy", "scrollBy", "closed", "moveTo", "scrollTo",
    "confirm", "name", "select", "constructor", "NaN", "self", "Date", "navigate", "setInterval",
    "defaultStatus", "navigator", "setTimeout", "document", "Navigator", "status", "Document",
    "netscape", "statusbar", "element", "elements", "Number", "stop", "escape", "Object", "String",
    "eval", "onblur", "onkeydown", "onkeypress", "onmouseup", "onmousedown", "onmouseover",
    "onclick", "onsubmit", "onkeyup", "submit", "FileUpload", "onerror", "sun", "find", "onfocus",
    "taint", "focus", "onload", "text", "form", "forms", "onUnload", "Textarea", "frame", "open",
    "toolbar", "frames", "opener", "top", "Function", "option", "toString", "getClass",
    "outerHeight", "unescape", "hidden", "outerWidth", "untaint", "history", "Packages", "unwatch",
    "History", "pageXOffset", "valueOf", "home", "pageYOffset", "watch", "image", "images",
    "parent", "window", "Infinity", "parseFloat", "Window", "InnerHeight", "parseInt",
    "propertyIsEnum", "InnerWidth", "Password", "app", "split", "replace", "charAt", "charCodeAt",
    "concat", "indexOf", "lastIndexOf", "match", "search", "slice", "substr", "substring",
    "toLowerCase", "toUpperCase", "big", "bold", "fixed", "fontcolor", "fontsize", "italics",
    "small", "strike", "sub", "sup", "MAX_VALUE", "MIN_VALUE", "NEGATIVE_INFINITY",
    "POSITIVE_INFINITY", "toExponential", "toFixed", "toPrecision", "LN2", "LN10", "LOG2E",
    "LOG10E", "PI", "SQRT1_2", "SQRT2", "abs", "acos", "asin", "atan", "atan2", "ceil", "cos",
    "exp", "floor", "log", "max", "min", "pow", "random", "round", "sin", "sqrt", "tan", "getDate",
    "getDay", "getFullYear", "getHours", "getMilliseconds", "getMinutes", "getMonth", "getSeconds",
    "getTime", "getTimezoneOffset", "getUTCDate", "getUTCDay", "getUTCFullYear", "getUTCHours",
    "getUTCMilliseconds", "getUTCMinutes", "getUTCMonth", "getUTCSeconds", "getYear", "parse",
    "setDate", "setFullYear", "setHours", "setMilliseconds", "setMinutes", "setMonth",
    "setSeconds", "setTime", "setUTCDate", "setUTCFullYear", "setUTCHours", "setUTCMilliseconds",
    "setUTCMinutes", "setUTCMonth", "setUTCSeconds", "setYear", "toDateString", "toGMTString",
    "toISOString", "toJSON", "toLocaleDateString", "toLocaleTimeString", "toLocaleString",
    "toTimeString", "toUTCString", "UTC", "join", "pop", "push", "reverse", "shift", "sort",
    "splice", "unshift", "global", "ignoreCase", "lastIndex", "multiline", "source", "Method",
    "compile", "exec", "test", "undefined", "decodeURI", "decodeURIComponent", "encodeURI",
    "encodeURIComponent", "[abc]", "[^abc]", "[0-9]", "[A-Z]", "[a-z]", "[A-z]", "[adgk]",
    "[^adgk]", "[A-Za-z]", "false", "true", "try", "catch", "abstract", "double", "extends", "let",
    "package", "short", "debugger", "long", "private", "static", "throw", "enum", "final", "goto",
    "instanceof", "native", "protected", "cc_on", "volatile", "synchronized", "interface",
    "implements", "float", "int", "byte", "transient", "public", "finally", "class", "yield",
    "throws", "super", "hasOwnProperty", "all", "crypto", "layer", "layers", "secure", "pkcs11",
    "embed", "embeds", "event", "screenX", "screenY", "frameRate", "offscreenBuffering"};

// Standing here does not make a word known: "app", "event", "global" and "search" pass
// isKnownScriptName because ScriptKnownNames lists them too, whereas "util" does not pass. "util"
// takes two of the 22 places, so the size is not the number of distinct names.
const std::array<std::string_view, 22> PdfScriptObjectNames = {
    "app", "doc", "dbg", "console", "global", "util", "dialog", "security", "SOAP", "search",
    "ADBC", "event", "Collab", "collabStore", "collectEmailInfo", "getIcon", "util", "printf",
    "pageNum", "getAnnots", "media", "newPlayer"};

// The first caller builds the local static, and the language makes callers arriving meanwhile wait
// until it is complete. Nothing changes the set afterwards, so lookups can run in parallel.
bool isKnownScriptName(std::string_view word) {
  // Every script word is looked up, so the list is hashed once; the answers are those of a
  // search through the list.
  static const std::unordered_set<std::string_view> known(ScriptKnownNames.begin(), ScriptKnownNames.end());
  // A set holds a key at most once, so the count is 0 or 1. Views carry their length, so a word
  // cut from a larger buffer needs no terminator and no copy.
  return known.count(word) != 0;
}

// A plain, canonical text form of a document's tree: one line per node with
// tab-separated fields: depth, element type number, name, each attribute as
// name=value, and the value last (always present, maybe empty). Texts are
// unescaped (comments and CDATA sections, which hold no references, are
// written as they are) and written as UTF-8; tab, line feed, carriage return and
// backslash inside them are written \t, \n, \r and \\.
// Root-level items come first (stylesheet, comments, other markup), then the
// root element with its subtree.
#pragma once

#include <string>

#include "xml/XmlDoc.h"

std::string XmlDumpTree(const xml::TXmlDoc& doc);

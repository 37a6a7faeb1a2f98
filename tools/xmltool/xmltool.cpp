// xmltool dump FILE      prints the document's tree (see XmlDump.h)
// xmltool resave IN OUT  loads IN and saves it as OUT
// Exit code 0 on success; otherwise 1 with the error text on standard error.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "XmlDump.h"
#include "rtl/Exceptions.h"
#include "xml/XmlDoc.h"

int main(int argc, char** argv)
{
    // The dump is compared byte for byte: no line-end translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    try {
        if (argc == 3 && std::strcmp(argv[1], "dump") == 0) {
            xml::TXmlDoc doc;
            doc.LoadFromFile(argv[2]);
            const std::string text = XmlDumpTree(doc);
            std::fwrite(text.data(), 1, text.size(), stdout);
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "resave") == 0) {
            xml::TXmlDoc doc;
            doc.LoadFromFile(argv[2]);
            doc.SaveToFile(argv[3]);
            return 0;
        }
        std::fprintf(stderr, "usage: xmltool dump FILE | xmltool resave IN OUT\n");
        return 2;
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}

#pragma once
// The client page carried inside the program, made ready to serve: the version written in, the
// web-font and flag-image services filled in, and the Content-Security-Policy that admits exactly
// what this document needs.

#include <string>
#include <string_view>

#include "common/endpoints.h"

namespace velmo {

struct ServedPage {
    std::string html;
    std::string contentSecurityPolicy;
};

// The page services the document is filled with. Empty values switch a service off.
struct PageServices {
    std::string fontCssUrl;       // style sheet of the web font
    std::string fontFilesOrigin;  // origin of the font files that style sheet names
    std::string flagImageBase;    // flags at <base>/w40/<code>.png

    static PageServices from(const Endpoints& endpoints);
};

// Fills `source` (the embedded document) and computes its policy. The policy admits the one
// inline script and the one inline style sheet by their SHA-256 hashes, the page's own origin
// for requests and beacons, and the given services; everything else is refused.
ServedPage buildClientPage(std::string_view source, const PageServices& services, std::string_view version);

// The embedded page built once with the services of the first call; the services are fixed for
// the life of the process.
const ServedPage& clientPage(const Endpoints& endpoints);

}  // namespace velmo

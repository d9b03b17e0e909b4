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

// SHA-256 digests (base64) of the document's one inline script and one inline style sheet. The
// embedded page's digests are computed when the page is assembled at build time.
struct PageDigests {
    std::string_view script;
    std::string_view style;
};

// Fills `source` (the embedded document) and writes its policy. The policy admits the one
// inline script and the one inline style sheet by their SHA-256 digests, the page's own origin
// for requests and beacons, and the given services; everything else is refused. Filling never
// touches the script or the style sheet, so the digests of the source hold for the served page.
ServedPage buildClientPage(std::string_view source, const PageDigests& digests, const PageServices& services,
                           std::string_view version);

// The embedded page built once with the services of the first call; the services are fixed for
// the life of the process.
const ServedPage& clientPage(const Endpoints& endpoints);

}  // namespace velmo

// The JSON codec module: the back-end is chosen once, at import.
#include "codec_support.hpp"
#include "text_signature.hpp"

PYBIND11_MODULE(fastcodec, m) {
    corvane::fastcodec::register_backend(m);
    corvane::pyb::add_text_signatures(m);
    corvane::pyb::set_public_names(m, {"dumps", "loads", "BACKEND"});
}

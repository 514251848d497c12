// What the packages tests share: a small sound package and its envelope.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "packages/package_file.hpp"

namespace kelm::packages::test_support {

// The ids here are fixed points for other tests: `enrich`, `orders` and `order.placed` come back
// in the expected package description, and the bare string "loose" stands for an example without
// id or title.
inline nlohmann::json sample_payload(const std::string& name = "com.example.pack",
                                     const std::string& requires_version = "2.0.0") {
    // nlohmann/json turns a braced list into an object when every element is a pair starting with
    // a string, and into an array otherwise. A list of one object therefore needs its extra pair
    // of braces: without it, `events` would become the object itself.
    return nlohmann::json{
        {"manifest",
         {{"name", name},
          {"version", "1.0.0"},
          {"title", "Example pack"},
          {"description", "Things for tests."},
          {"author", "Example"},
          {"license", "MIT"},
          {"requires", requires_version}}},
        {"contents",
         {{"subflows",
           {{{"id", "enrich"},
             {"title", "Enrich"},
             {"nodes", {{{"id", "in"}, {"type", "subflow_in"}}, {{"id", "out"}, {"type", "subflow_out"}}}},
             {"edges", {{{"from", "in"}, {"to", "out"}}}}}}},
          {"openapi",
           {{{"id", "orders"},
             {"title", "Orders"},
             {"spec",
              {{"openapi", "3.0.0"},
               {"info", {{"title", "Orders"}, {"version", "1"}}},
               {"paths",
                {{"/orders",
                  {{"post",
                    {{"requestBody",
                      {{"content",
                        {{"application/json",
                          {{"schema",
                            {{"type", "object"}, {"required", {"id"}}, {"properties", {{"id", {{"type", "string"}}}}}}}}}}}}},
                     {"responses", {{"200", {{"description", "ok"}}}}}}}}}}}}}}}},
          {"events", {{{"name", "order.placed"}, {"title", "Order placed"}}}},
          {"examples", {{{"id", "demo"}, {"title", "Demo"}}, "loose"}}}}};
}

inline Envelope sample_envelope(const std::string& name = "com.example.pack",
                                const std::string& requires_version = "2.0.0") {
    // Only the format and the payload are filled in; nothing is signed here.
    Envelope e;
    e.format = std::string(kPackageFormat);
    e.payload = sample_payload(name, requires_version);
    return e;
}

}  // namespace kelm::packages::test_support

/*
 * Constant data only: rows that pair a plugin with a tool's name, risk word, description and
 * argument schema, plus one version string. Rows of both plugins share the array, so code that
 * wants one plugin's tools has to filter on the plugin field. Nothing is checked here, so a
 * mistake inside a schema's text still compiles.
 */
#pragma once
// The demo plugins' tools: one table from which both the `describe` reply
// and the signed manifest's tool list are made.
#include <span>
#include <string_view>

namespace quillmere::demo_plugin {

// The fields are views that own no text. In kTools they view string literals, which live as long
// as the program; a row built from a temporary string would dangle.
struct ToolDef {
  std::string_view plugin;  // "psa" or "rmm"
  std::string_view name;
  std::string_view risk;    // "READ" or "WRITE"
  std::string_view description;
  // Defaults such as `25 when absent` stand only in description text. No schema has a `default`
  // member, so the code that runs the tool has to apply them.
  std::string_view input_schema;  // JSON text; every schema refuses unknown members
};

// Values follow the field order of ToolDef, and as all fields have one type, two swapped strings
// would still compile. Adjacent raw literals join with nothing between them, so a comma that
// separates JSON members must stand inside a piece.
inline constexpr ToolDef kTools[] = {
    {"psa", "psa_companies_list", "READ", "List the client companies (and the provider's own company)",
     R"({"type":"object","properties":{},"additionalProperties":false})"},
    {"psa", "psa_tickets_list", "READ",
     "List service tickets, newest first, optionally filtered by company and status",
     R"({"type":"object","properties":{"company_id":{"type":"integer","description":"Only this company's tickets"},)"
     R"("status":{"type":"string","description":"Only tickets in this status: New, In Progress or Closed"},)"
     R"("limit":{"type":"integer","minimum":1,"maximum":100,"description":"At most this many tickets; 25 when absent"}},)"
     R"("additionalProperties":false})"},
    {"psa", "psa_ticket_get", "READ", "Show one ticket with its notes",
     R"({"type":"object","properties":{"ticket_id":{"type":"integer"}},"required":["ticket_id"],)"
     R"("additionalProperties":false})"},
    {"psa", "psa_ticket_create", "WRITE", "Create a service ticket for a company",
     R"({"type":"object","properties":{"company_id":{"type":"integer"},"summary":{"type":"string","minLength":1},)"
     R"("priority":{"type":"string","enum":["High","Medium","Low"]},"description":{"type":"string"}},)"
     R"("required":["company_id","summary"],"additionalProperties":false})"},
    {"psa", "psa_ticket_note_add", "WRITE", "Add a note to a ticket",
     R"({"type":"object","properties":{"ticket_id":{"type":"integer"},"text":{"type":"string","minLength":1},)"
     R"("internal":{"type":"boolean","description":"An internal note, not shown to the client; false when absent"}},)"
     R"("required":["ticket_id","text"],"additionalProperties":false})"},
    {"rmm", "rmm_devices_list", "READ", "List managed devices, optionally of one company",
     R"({"type":"object","properties":{"company_id":{"type":"integer"}},"additionalProperties":false})"},
    {"rmm", "rmm_device_get", "READ", "Show one managed device with its system state and patch status",
     R"({"type":"object","properties":{"device_id":{"type":"string","description":"A device id such as dev-9001"}},)"
     R"("required":["device_id"],"additionalProperties":false})"},
};

inline constexpr std::string_view kVersion = "1.0.0";

}  // namespace quillmere::demo_plugin

# Writes OUTPUT: a source that embeds the bytes of INPUT through the
# assembler's .incbin as the std::string_view NS::SYMBOL (C_NAME names the
# bytes' assembler label). The input's digest is written into the source.
file(SHA256 ${INPUT} digest)
file(WRITE ${OUTPUT} "// Generated: embeds ${INPUT}; do not edit.
// SHA-256 of the embedded bytes: ${digest}
#include <cstddef>
#include <string_view>
__asm__(\".section .rodata\\n\"
        \".balign 16\\n\"
        \"${C_NAME}:\\n\"
        \".incbin \\\"${INPUT}\\\"\\n\"
        \"${C_NAME}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const char ${C_NAME}[];
extern \"C\" const char ${C_NAME}_end[];
namespace ${NS} {
extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}{${C_NAME}, static_cast<std::size_t>(${C_NAME}_end - ${C_NAME})};
}
")

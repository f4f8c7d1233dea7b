/* The launcher's version note: the project's version (RYX_VERSION, given by the
   build) as package metadata in the format that readelf and core dump tools
   decode, owner "FDO", type 0xcafe1a7e, a JSON object. `readelf -n` on the
   launcher or on any bundle made from it shows which launcher the file carries.
   The packer copies the launcher's sections as they are, so every bundle keeps
   the note; the linker keeps note sections when it drops unused ones. */
#define FDO_PACKAGING_METADATA 0xcafe1a7e
        .section .note.ryx.version, "a", @note
        .balign 4
        .globl ryx_version_note
        .type ryx_version_note, @object
ryx_version_note:
        .long 4                         /* name size: "FDO" and its NUL */
        .long 2f - 1f                   /* description size, its NUL included */
        .long FDO_PACKAGING_METADATA
        .asciz "FDO"
1:      .asciz "{\"name\":\"ryx-launcher\",\"version\":\"" RYX_VERSION "\"}"
2:      .balign 4
        .size ryx_version_note, . - ryx_version_note
        .section .note.GNU-stack, "", @progbits

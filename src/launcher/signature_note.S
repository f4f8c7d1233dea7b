/* The signature note: 92 bytes that packaging overwrites in place with the
   note header, the name "tarnwick.meta" and the digest text of the meta section.
   It lives in the executable load segment and is referenced by nothing, so it is
   placed here, in an object the linker always takes whole. The assembler
   insists on the note type for names beginning with ".note", so the section is
   assembled under another name and renamed in the object (see cmake/signature_note.cmake). */
        .section .ryx.sig.unnamed, "ax", @progbits
        .balign 4
        .globl ryx_signature_note
        .type ryx_signature_note, @object
ryx_signature_note:
        .zero 92
        .size ryx_signature_note, 92
        .section .note.GNU-stack, "", @progbits

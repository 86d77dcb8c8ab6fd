; Branches, the stack, subroutines, JMP indirect with its page wrap, BRK and
; RTI, transfers, and interrupts raised by the test between instructions.
.include "common.inc"

; Each opcode in turn between two loads of A.
.macro UNDOC o1, o2, o3, o4, o5, o6, o7, o8
    .ifnblank o1
    lda #$11
    .byte o1
    lda #$22
    CHECK_A $22
    UNDOC o2, o3, o4, o5, o6, o7, o8
    .endif
.endmacro

nmi_count = $80
irq_count = $81
brk_count = $82

.segment "CODE"
start:
    ldx #$FF
    txs
    lda #0
    sta step
    sta nmi_count
    sta irq_count
    sta brk_count
    cld
    ; branches both ways
    ldx #5
    lda #0
loop:
    clc
    adc #3
    dex
    bne loop
    CHECK_A 15
    ; every branch taken and not taken
    BRANCH_BOTH bpl, 0, N
    BRANCH_BOTH bmi, N, 0
    BRANCH_BOTH bvc, 0, V
    BRANCH_BOTH bvs, V, 0
    BRANCH_BOTH bcc, 0, C
    BRANCH_BOTH bcs, C, 0
    BRANCH_BOTH bne, 0, Z
    BRANCH_BOTH beq, Z, 0
    ; a branch across a page, forward and back
    lda #0
    jmp cross_go
    .align $100
    .res $F0, $EA
cross_back:             ; $xxF0
    jmp cross_done
    .res $09, $EA
cross_go:               ; $xxFC: the branch lands on the next page
    beq cross_fwd
    jmp fail
    .res $04, $EA
cross_fwd:
    beq cross_back
    jmp fail
cross_done:
    ; the flag instructions
    SETP 0
    sec
    CHECK_P $FF & ~$30, C
    sed
    CHECK_P $FF & ~$30, D|C
    sei
    CHECK_P $FF & ~$30, I|D|C
    clc
    CHECK_P $FF & ~$30, I|D
    cld
    CHECK_P $FF & ~$30, I
    cli
    CHECK_P $FF & ~$30, 0
    SETP V|C
    clv
    CHECK_P $FF & ~$30, C
    sei
    ; transfers and their flags; TXS leaves the flags alone
    lda #$80
    tax
    CHECK_P N|Z, N
    CHECK_X $80
    lda #$00
    tay
    CHECK_P N|Z, Z
    CHECK_Y $00
    ldx #$00
    lda #$33
    txa
    CHECK_P N|Z, Z
    CHECK_A $00
    ldy #$81
    lda #$00
    tya
    CHECK_P N|Z, N
    CHECK_A $81
    ldx #$C0
    SETP Z
    txs
    CHECK_P N|Z, Z
    tsx
    CHECK_P N|Z, N
    CHECK_X $C0
    ldx #$00
    txs                 ; pushes now wrap from $0100 to $01FF
    lda #$5C
    pha
    lda $0100
    CHECK_A $5C
    pla
    tsx
    CHECK_X $00
    ldx #$FF
    txs
    ; PHP pushes B and bit 5 set; PLA sets N and Z
    SETP 0
    php
    pla
    CHECK_A $30
    SETP $FF
    php
    cld
    pla
    CHECK_A $FF
    lda #$00
    pha
    lda #$01
    pla
    CHECK_P N|Z, Z
    sei
    ; JSR pushes the address of its last byte
    jsr check_return
jsr_last = * - 1
    ; every undocumented opcode takes one byte and does nothing: the LDA
    ; right after it must run
    UNDOC $02, $03, $04, $07, $0B, $0C, $0F, $12
    UNDOC $13, $14, $17, $1A, $1B, $1C, $1F, $22
    UNDOC $23, $27, $2B, $2F, $32, $33, $34, $37
    UNDOC $3A, $3B, $3C, $3F, $42, $43, $44, $47
    UNDOC $4B, $4F, $52, $53, $54, $57, $5A, $5B
    UNDOC $5C, $5F, $62, $63, $64, $67, $6B, $6F
    UNDOC $72, $73, $74, $77, $7A, $7B, $7C, $7F
    UNDOC $80, $82, $83, $87, $89, $8B, $8F, $92
    UNDOC $93, $97, $9B, $9C, $9E, $9F, $A3, $A7
    UNDOC $AB, $AF, $B2, $B3, $B7, $BB, $BF, $C2
    UNDOC $C3, $C7, $CB, $CF, $D2, $D3, $D4, $D7
    UNDOC $DA, $DB, $DC, $DF, $E2, $E3, $E7, $EB
    UNDOC $EF, $F2, $F3, $F4, $F7, $FA, $FB, $FC
    UNDOC $FF
    lda #$80
    bmi :+
    jmp fail
:   lda #$01
    bpl :+
    jmp fail
:   clc
    bcc :+
    jmp fail
:   sec
    bcs :+
    jmp fail
:   clv
    bvc :+
    jmp fail
:   lda #$7F
    adc #$01
    bvs :+
    jmp fail
:   lda #0
    beq :+
    jmp fail
:
    ; stack: PHA/PLA, PHP/PLP, TSX/TXS
    lda #$11
    pha
    lda #$22
    pha
    tsx
    CHECK_X $FD
    pla
    CHECK_A $22
    pla
    CHECK_A $11
    sec
    sed
    php
    clc
    cld
    plp
    CHECK_P D|C, D|C
    cld
    ldx #$80
    txs
    ldx #0
    tsx
    CHECK_X $80
    ldx #$FF
    txs
    ; subroutines, nested
    lda #0
    jsr add_two
    CHECK_A 4
    ; JMP indirect through a pointer at $02FF reads the high byte from $0200
    lda #<ind_target
    sta $02FF
    lda #>ind_target
    sta $0200
    lda #$EE
    sta $0300
    .byte $6C, $FF, $02 ; jmp ($02FF), written out: ca65 warns about the page wrap
    jmp fail
ind_back:
    CHECK_A $5A
    ; BRK pushes PC+2 and P with B set, RTI returns past the padding byte
    ; and restores the flags the handler changed
    SETP N|V|D|C|I
    brk
    .byte $EA
    CHECK_P $FF & ~$30, N|V|D|C|I
    cld
    CHECK_MEM brk_count, 1
    ; wait here for the interrupts the test raises
    cli
    ldx #0
wait:
    inx
    lda nmi_count
    beq wait
    lda irq_count
    beq wait
    jmp pass

add_two:
    jsr add_one
    jsr add_one
    clc
    adc #2
    rts
add_one:
    clc
    adc #1
    rts

check_return:
    tsx
    lda $0101,x
    CHECK_A <jsr_last
    lda $0102,x
    CHECK_A >jsr_last
    rts

ind_target:
    lda #$5A
    jmp ind_back

nmi:
    inc nmi_count
    rti

irq:
    pha
    txa
    pha
    tsx
    lda $0103,x         ; the pushed flags: B tells BRK from IRQ
    and #$10
    bne is_brk
    inc irq_count
    jmp irq_done
is_brk:
    inc brk_count
irq_done:
    pla
    tax
    pla
    rti

    TRAPS
.segment "VECTORS"
    .word nmi, start, irq

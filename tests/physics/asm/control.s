; Branches, the stack, subroutines, JMP indirect with its page wrap, BRK and
; RTI, transfers, and interrupts raised by the test between instructions.
.include "common.inc"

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
    jmp ($02FF)
    jmp fail
ind_back:
    CHECK_A $5A
    ; BRK pushes PC+2 and P with B set, RTI returns past the padding byte
    lda #0
    brk
    .byte $EA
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

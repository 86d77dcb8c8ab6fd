; Every addressing mode of the loads, stores and the ALU group, with the
; wrap-arounds of zero-page indexing and of indirect zero-page pointers.
.include "common.inc"

.segment "CODE"
start:
    ldx #$FF
    txs
    lda #0
    sta step
    cld
    ; immediate, zero page, absolute
    lda #$42
    CHECK_A $42
    sta $10
    lda #0
    lda $10
    CHECK_A $42
    sta $1234
    lda #0
    lda $1234
    CHECK_A $42
    ; zero page,X wraps inside page 0: $F0 + $20 -> $10
    ldx #$20
    lda $F0,x
    CHECK_A $42
    ; zero page,Y (LDX/STX): $F8 + $18 -> $10
    ldy #$18
    ldx $F8,y
    CHECK_X $42
    ldx #$77
    stx $F9,y           ; $11
    lda $11
    CHECK_A $77
    ; absolute,X and absolute,Y cross pages over 16 bits
    ldx #$34
    lda $1200,x
    CHECK_A $42
    ldy #$35
    lda $11FF,y
    CHECK_A $42
    lda #$99
    sta $12FF,x         ; $1333
    lda $1333
    CHECK_A $99
    ; (zero page,X): $F8 + $10 wraps to the pointer at $08/$09
    lda #$20
    sta $08
    lda #$12
    sta $09
    ldx #$10
    lda #$5A
    sta $1220
    lda #0
    lda ($F8,x)
    CHECK_A $5A
    ; (zero page),Y adds Y over 16 bits
    lda #$F0
    sta $32
    lda #$12
    sta $33
    ldy #$30
    lda #$6B
    sta $1320
    lda #0
    lda ($32),y         ; $12F0 + $30 = $1320
    CHECK_A $6B
    ; (zero page),Y with the pointer at $FF: high byte from $00 (the step counter)
    lda #$00
    sta $FF
    ; step is some small number n; pointer = n*256 + 0 -> choose y so the target is known
    lda step
    sta $60             ; remember the high byte the CPU will use
    ldy #$80
    lda #$C3
    ; compute target address $n080 and store there via the indirect store
    sta ($FF),y
    ; read it back through an absolute pointer built from $60
    lda #$80
    sta $61
    lda $60
    sta $62
    ldy #0
    lda ($61),y
    CHECK_A $C3
    ; ORA AND EOR in a few modes
    lda #$0F
    sta $40
    lda #$F0
    ora $40
    CHECK_A $FF
    and #$3C
    CHECK_A $3C
    eor $40
    CHECK_A $33
    ldx #2
    lda #$AA
    sta $1236
    lda #$55
    ora $1234,x
    CHECK_A $FF
    ; STY and LDY in all modes
    ldy #$12
    sty $50
    ldx #1
    ldy #0
    ldy $4F,x
    CHECK_Y $12
    ldy #$21
    sty $4F,x
    ldy $50
    CHECK_Y $21
    sty $1400
    ldy #0
    ldy $1400
    CHECK_Y $21
    ldx #$10
    ldy $13F0,x
    CHECK_Y $21
    jmp pass

    TRAPS
.segment "VECTORS"
    .word fail, start, fail

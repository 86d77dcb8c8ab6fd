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
    ; every mode of the ORA..SBC group through the shared operand cells
    OPERAND_POINTERS
    ALU_MODES ora, $0F, Z, $F0, $FF, N|Z, N
    ALU_MODES ora, $00, N, $00, $00, N|Z, Z
    ALU_MODES and, $3C, N|Z, $F0, $30, N|Z, 0
    ALU_MODES and, $80, 0, $C0, $80, N|Z, N
    ALU_MODES eor, $FF, Z, $0F, $F0, N|Z, N
    ALU_MODES eor, $5A, 0, $5A, $00, N|Z, Z
    ALU_MODES adc, $2F, Z|C, $50, $80, N|V|Z|C, N|V
    ALU_MODES adc, $46, D|C, $58, $05, N|V|Z|C, N|V|C
    ALU_MODES sbc, $B0, Z|C, $50, $A0, N|V|Z|C, N|V
    ALU_MODES sbc, $01, D|C, $80, $79, N|V|Z|C, V|C
    ALU_MODES cmp, $40, 0, $40, $40, N|Z|C, Z|C
    ALU_MODES cmp, $41, C, $40, $40, N|Z|C, N
    ALU_MODES cmp, $30, N|Z, $40, $40, N|Z|C, C
    ALU_MODES lda, $80, Z, $00, $80, N|Z, N
    ALU_MODES lda, $00, N, $55, $00, N|Z, Z
    cld
    ; STA in its seven modes, each leaving the flags alone
    ldx #$F0
    ldy #$F5
    SETP N|V|Z|C
    sta opnd_zp
    CHECK_P N|V|Z|C, N|V|Z|C
    CHECK_MEM opnd_zp, N|V|Z|C
    lda #$22
    sta $B1,x
    CHECK_MEM opnd_zp+1, $22
    lda #$23
    sta opnd_abs
    CHECK_MEM opnd_abs, $23
    lda #$24
    sta $6256,x
    CHECK_MEM opnd_abs+1, $24
    lda #$25
    sta $6252,y
    CHECK_MEM opnd_abs+2, $25
    lda #$26
    sta ($B2,x)
    CHECK_MEM opnd_abs, $26
    lda #$27
    sta ($A4),y
    CHECK_MEM opnd_abs, $27
    ; LDX in its five modes, STX in its three
    OPERAND_SET $81
    ldy #$F0
    ldx #$81
    CHECK_P N|Z, N
    CHECK_X $81
    ldx #0
    ldx opnd_zp
    CHECK_P N|Z, N
    CHECK_X $81
    ldx #0
    ldx $B0,y
    CHECK_X $81
    ldx #0
    ldx opnd_abs
    CHECK_X $81
    ldx #0
    ldy #$F5
    ldx $6250,y
    CHECK_X $81
    ldx #0
    CHECK_P N|Z, Z
    ldx #$3C
    stx opnd_zp
    CHECK_MEM opnd_zp, $3C
    ldy #$F0
    ldx #$3D
    stx $B1,y
    CHECK_MEM opnd_zp+1, $3D
    ldx #$3E
    stx opnd_abs
    CHECK_MEM opnd_abs, $3E
    ; CPX and CPY in their three modes
    OPERAND_SET $40
    ldx #$40
    cpx #$40
    CHECK_P N|Z|C, Z|C
    cpx opnd_zp
    CHECK_P N|Z|C, Z|C
    cpx opnd_abs
    CHECK_P N|Z|C, Z|C
    ldx #$3F
    cpx opnd_zp
    CHECK_P N|Z|C, N
    cpx opnd_abs
    CHECK_P N|Z|C, N
    ldx #$C0
    cpx opnd_abs
    CHECK_P N|Z|C, N|C
    ldy #$40
    cpy #$40
    CHECK_P N|Z|C, Z|C
    cpy opnd_zp
    CHECK_P N|Z|C, Z|C
    cpy opnd_abs
    CHECK_P N|Z|C, Z|C
    ldy #$41
    cpy opnd_zp
    CHECK_P N|Z|C, C
    cpy opnd_abs
    CHECK_P N|Z|C, C
    ldy #$00
    cpy #$01
    CHECK_P N|Z|C, N
    jmp pass

    TRAPS
.segment "VECTORS"
    .word fail, start, fail

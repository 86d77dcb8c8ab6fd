; ADC and SBC in binary and decimal mode with their flags, compares, BIT,
; shifts and rotates on the accumulator and on memory, INC and DEC.
.include "common.inc"

NVZC = N|V|Z|C

; `op` immediate on A = ain with the flags `pin`; checks A and N V Z C.
.macro ARITH op, pin, ain, v, aout, pout
    SETAP pin, ain
    op #v
    CHECK_P NVZC, pout
    CHECK_A aout
.endmacro

.segment "CODE"
start:
    ldx #$FF
    txs
    lda #0
    sta step
    cld
    ; binary ADC: overflow and carry
    clc
    lda #$50
    adc #$50
    CHECK_P NVZC, N|V
    CHECK_A $A0
    sec
    lda #$FF
    adc #$00
    CHECK_P NVZC, Z|C
    CHECK_A $00
    clc
    lda #$D0
    adc #$90
    CHECK_P NVZC, V|C
    CHECK_A $60
    ; binary SBC
    sec
    lda #$50
    sbc #$F0
    CHECK_P NVZC, 0
    CHECK_A $60
    sec
    lda #$50
    sbc #$B0
    CHECK_P NVZC, N|V
    CHECK_A $A0
    clc
    lda #$00
    sbc #$00
    CHECK_P NVZC, N
    CHECK_A $FF
    ; decimal ADC
    sed
    clc
    lda #$19
    adc #$28
    CHECK_P C, 0
    CHECK_A $47
    sec
    lda #$58
    adc #$46
    CHECK_P C, C
    CHECK_A $05
    clc
    lda #$99
    adc #$01
    CHECK_P C, C
    CHECK_A $00
    ; decimal SBC
    sec
    lda #$46
    sbc #$12
    CHECK_P C, C
    CHECK_A $34
    sec
    lda #$40
    sbc #$13
    CHECK_P C, C
    CHECK_A $27
    clc
    lda #$32
    sbc #$02
    CHECK_P C, C
    CHECK_A $29
    sec
    lda #$12
    sbc #$21
    CHECK_P C, 0
    CHECK_A $91
    cld
    ; compares
    lda #$40
    cmp #$40
    CHECK_P N|Z|C, Z|C
    cmp #$41
    CHECK_P N|Z|C, N
    cmp #$30
    CHECK_P N|Z|C, C
    ldx #$05
    cpx #$06
    CHECK_P N|Z|C, N
    ldy #$80
    cpy #$80
    CHECK_P N|Z|C, Z|C
    ; BIT takes N and V from memory, Z from A AND memory
    lda #$C0
    sta $20
    lda #$01
    bit $20
    CHECK_P N|V|Z, N|V|Z
    lda #$40
    sta $1500
    lda #$40
    bit $1500
    CHECK_P N|V|Z, V
    ; shifts and rotates on the accumulator
    lda #$81
    asl a
    CHECK_P C, C
    CHECK_A $02
    lsr a
    CHECK_P C, 0
    CHECK_A $01
    lsr a
    CHECK_P Z|C, Z|C
    CHECK_A $00
    rol a
    CHECK_A $01
    sec
    ror a
    CHECK_P N|C, N|C
    CHECK_A $80
    ; read-modify-write on memory in every mode
    lda #$40
    sta $30
    asl $30
    CHECK_MEM $30, $80
    ldx #$01
    lsr $2F,x
    CHECK_MEM $30, $40
    clc
    rol $30
    CHECK_MEM $30, $80
    lda #$03
    sta $1600
    sec
    ror $1600
    CHECK_MEM $1600, $81
    ldx #$10
    inc $15F0,x
    CHECK_MEM $1600, $82
    dec $1600
    dec $1600
    CHECK_MEM $1600, $80
    lda #$00
    sta $31
    dec $31
    CHECK_P N|Z, N
    CHECK_MEM $31, $FF
    inc $31
    CHECK_P N|Z, Z
    ldx #$01
    inc $30,x
    CHECK_MEM $31, $01
    dec $30,x
    CHECK_MEM $31, $00
    asl $1600
    CHECK_P Z|C, Z|C
    CHECK_MEM $1600, $00
    ldx #$00
    lda #$01
    sta $1600
    clc
    rol $1600,x
    CHECK_MEM $1600, $02
    ; register increments and the N and Z flags
    ldx #$FF
    inx
    CHECK_X $00
    dex
    CHECK_X $FF
    ldy #$7F
    iny
    CHECK_Y $80
    dey
    CHECK_Y $7F
    ; decimal edge values: Z from the binary sum, N and V from the high digit
    ; before its correction; decimal SBC flags as the binary subtraction
    ARITH adc, D|Z, $99, $01, $00, N|C
    ARITH adc, D,   $99, $67, $66, Z|C
    ARITH adc, D|C, $79, $00, $80, N|V
    ARITH adc, D,   $50, $50, $00, N|V|C
    ARITH adc, D,   $00, $00, $00, Z
    ARITH adc, D|N|Z|V|C, $12, $33, $46, 0
    ARITH adc, D,   $0F, $01, $16, 0
    ARITH adc, D,   $90, $90, $80, V|C
    ARITH sbc, D|C, $00, $01, $99, N
    ARITH sbc, D|C, $80, $01, $79, V|C
    ARITH sbc, D|C, $21, $21, $00, Z|C
    ARITH sbc, D,   $32, $02, $29, C
    ARITH sbc, D|C, $1A, $00, $1A, C
    ARITH sbc, D|C, $00, $99, $01, 0
    ARITH sbc, D|C|N|Z|V, $46, $12, $34, C
    ; binary results do not depend on the decimal corrections
    ARITH adc, 0,   $99, $01, $9A, N
    ARITH sbc, C,   $00, $01, $FF, N
    ; read-modify-write in every mode of every instruction
    RMW_MODES asl, $81, N|Z, $02, N|Z|C, C
    RMW_MODES asl, $40, C, $80, N|Z|C, N
    RMW_MODES lsr, $01, 0, $00, N|Z|C, Z|C
    RMW_MODES lsr, $82, N|Z|C, $41, N|Z|C, 0
    RMW_MODES rol, $80, 0, $00, N|Z|C, Z|C
    RMW_MODES rol, $40, C, $81, N|Z|C, N
    RMW_MODES ror, $01, 0, $00, N|Z|C, Z|C
    RMW_MODES ror, $02, C, $81, N|Z|C, N
    RMW_MODES inc, $FF, C, $00, N|Z|C, Z|C
    RMW_MODES inc, $7F, 0, $80, N|Z|C, N
    RMW_MODES dec, $01, 0, $00, N|Z|C, Z
    RMW_MODES dec, $00, C, $FF, N|Z|C, N|C
    jmp pass

    TRAPS
.segment "VECTORS"
    .word fail, start, fail

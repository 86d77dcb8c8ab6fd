; ADC and SBC in binary and decimal mode with their flags, compares, BIT,
; shifts and rotates on the accumulator and on memory, INC and DEC.
.include "common.inc"

NVZC = N|V|Z|C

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
    jmp pass

    TRAPS
.segment "VECTORS"
    .word fail, start, fail

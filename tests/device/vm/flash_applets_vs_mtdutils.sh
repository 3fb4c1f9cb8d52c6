#!/bin/sh
# Inside the MTD test VM: the update program's built-in flashcp and flash_eraseall against
# mtd-utils' flashcp and flash_eraseall (the machine's own architecture: Debian's armhf build in
# the ARM VM) on the same board NAND partitions, bad blocks included. Each case fills the
# partition with the same data, runs one tool, reads the whole partition back; then the same with
# the other tool. Both must end alike (success or failure) and leave the partition byte for byte
# the same.
#
#   flash_applets_vs_mtdutils.sh UPDATE-PROGRAM
#
# Needs devvm --badblocks=mtd6:2 (block 2 of the web partition bad).
set -u

update=$1
ref=/usr/sbin
work=$(mktemp -d /tmp/applets-vs-mtdutils.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fails=0

for t in flashcp flash_eraseall flash_erase; do
    [ -x "$ref/$t" ] || { echo "missing mtd-utils tool $ref/$t"; exit 1; }
done

# The partition's earlier contents: erased (bad blocks skipped), then a pattern over the whole
# partition (a plain write runs over bad blocks).
prefill() { # mtd
    # (its whole-device erase fails on a bad block; it then erases block by block)
    "$ref/flash_erase" -q "/dev/$1" 0 0 2>/dev/null || { echo "prefill erase of $1 failed"; exit 1; }
    size=$(cat "/sys/class/mtd/$1/size")
    head -c "$size" "$work/pattern" >"/dev/$1" 2>/dev/null
}

# case NAME MTD FILE-BYTES TOOL: TOOL is flashcp (FILE-BYTES of data) or flash_eraseall
run_case() {
    name=$1 mtd=$2 bytes=$3 tool=$4
    head -c "$bytes" "$work/data" >"$work/img"
    for who in ref builtin; do
        prefill "$mtd"
        case $who:$tool in
        ref:flashcp) "$ref/flashcp" "$work/img" "/dev/$mtd" ;;
        ref:flash_eraseall) "$ref/flash_eraseall" -q "/dev/$mtd" ;;
        builtin:flashcp) "$update" flashcp -l "$bytes" "$work/img" "/dev/$mtd" ;;
        builtin:flash_eraseall) "$update" flash_eraseall "/dev/$mtd" ;;
        esac >"$work/$who.out" 2>&1
        echo $? >"$work/$who.status"
        cat "/dev/$mtd" >"$work/$who.flash"
    done
    rs=$(cat "$work/ref.status") bs=$(cat "$work/builtin.status")
    if [ "$((rs == 0))" != "$((bs == 0))" ]; then
        echo "FAIL $name: mtd-utils ended $rs, built-in $bs"
        sed 's/^/  mtd-utils: /' "$work/ref.out" | tr '\r' '\n' | tail -n 3
        sed 's/^/  built-in:  /' "$work/builtin.out" | tr '\r' '\n' | tail -n 3
        fails=$((fails + 1))
    elif ! cmp "$work/ref.flash" "$work/builtin.flash"; then
        echo "FAIL $name: /dev/$mtd differs after the two tools (status $rs, $bs)"
        fails=$((fails + 1))
    else
        echo "ok   $name (status $rs, $bs; $(wc -c <"$work/ref.flash") bytes alike)"
    fi
}

# refuse NAME MTD FILE-BYTES FLASHCP-OPTIONS...: (FILE-BYTES "dir": the file is a directory) only the built-in flashcp (mtd-utils' has no
# offsets and erases before it finds a partial page); it must fail and leave the partition as
# it was.
refuse() {
    name=$1 mtd=$2 bytes=$3
    shift 3
    img=$work/img
    if [ "$bytes" = dir ]; then img=$work; else head -c "$bytes" "$work/data" >"$img"; fi
    prefill "$mtd"
    cat "/dev/$mtd" >"$work/before.flash"
    "$update" flashcp "$@" "$img" "/dev/$mtd" >"$work/builtin.out" 2>&1
    bs=$?
    cat "/dev/$mtd" >"$work/after.flash"
    if [ "$bs" -ne 1 ]; then
        echo "FAIL $name: built-in flashcp ended $bs, not 1"
        fails=$((fails + 1))
    elif ! cmp -s "$work/before.flash" "$work/after.flash"; then
        echo "FAIL $name: the refused copy changed /dev/$mtd"
        fails=$((fails + 1))
    else
        echo "ok   $name (refused: $(tr '\r' '\n' <"$work/builtin.out" | tail -n 1))"
    fi
}

head -c $((5 * 1048576)) /dev/urandom >"$work/pattern"
head -c $((5 * 1048576)) /dev/urandom >"$work/data"

# Page-aligned lengths: a NAND write of a partial page is refused by the built-in flashcp
# before it erases, while mtd-utils' erases and then fails (see the refusals below).
#        name                                         mtd   bytes    tool
run_case "copy: one page into the environment"        mtd2  2048     flashcp
run_case "copy: 300 KiB into the environment"         mtd2  307200   flashcp
run_case "copy: the whole environment partition"      mtd2  524288   flashcp
run_case "copy: empty file"                           mtd2  0        flashcp
run_case "copy: a file one page larger than the part" mtd2  526336   flashcp
run_case "copy: across the bad block of the web part" mtd6  401408   flashcp
run_case "copy: before the bad block of the web part" mtd6  262144   flashcp
run_case "erase all: the environment"                 mtd2  0        flash_eraseall
run_case "erase all: the web part with its bad block" mtd6  0        flash_eraseall
#      name                                        mtd   bytes    flashcp options
refuse "refuse: a file larger than the partition"  mtd2  526336   -l 526336
refuse "refuse: flash offset + length past the end" mtd2  262144   -o 0x60000 -l 262144
refuse "refuse: file shorter than offset + length" mtd2  4096     -g 2048 -l 4096
refuse "refuse: flash offset inside an erase block" mtd2  2048     -o 0x800 -l 2048
refuse "refuse: a partial last page"               mtd2  3000     -l 3000
refuse "refuse: the file is a directory"           mtd2  dir      -l 2048
[ "$fails" -eq 0 ] || { echo "$fails cases differ"; exit 1; }
echo "built-in flash applets and mtd-utils agree"

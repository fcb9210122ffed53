# bash completion for tesvo                                -*- shell-script -*-

# Every option, one a line: the option as typed, what follows it ("file":
# a file name; "one": one of the words after it), and what it does.  The / forms are made from
# these.
_tesvo_options='
-n		dry run: no file is written
-d		show each change as a diff
-t		keep the times of rewritten files
-w		every occurrence, not only whole identifiers
-c		each pair in every spelling
-s		the exit code tells the outcome
-q		quiet
-r		rename files and folders too
-e		FROM a pattern, TO a template
-y		durable: journal and files synced
-u		undo the last run here
-m=		the file mask
-x=		the names left out
-f=	file	the files listed in FILE
-p=	file	the pairs of TABLE
-j=		N threads
-o=	one text json	the output format
-k=	one code comments strings	the scopes where pairs count
-h		this help
-V		the version
'

# Sets COMPREPLY to the candidates $2... for the word $1, each cut as
# readline cuts the word it completes: after the last byte of
# COMP_WORDBREAKS (= and : among them by default).
_tesvo_reply() {
    local word=$1 keep=0 i
    shift
    for ((i = 0; i < ${#word}; i++)); do
        [[ $COMP_WORDBREAKS == *"${word:i:1}"* ]] && keep=$((i + 1))
    done
    COMPREPLY=()
    for i in "$@"; do
        [[ $i == "$word"* ]] && COMPREPLY+=("${i:keep}")
    done
}

_tesvo() {
    # The word up to the cursor, whole: bash's own words part it at "=".
    local line=${COMP_LINE:0:COMP_POINT}
    local cur=${line##*[[:space:]]}
    local option kind lead candidate
    local -a candidates=()
    COMPREPLY=()
    case $cur in
    [-/]?=*)
        kind=$(printf '%s\n' "$_tesvo_options" | grep -i -- "^-${cur:1:1}=	" | cut -f2)
        lead=${cur%%=*}=
        case $kind in
        file)
            compopt -o filenames 2>/dev/null
            while IFS= read -r candidate; do
                candidates+=("$lead$candidate")
            done < <(compgen -f -- "${cur#*=}")
            ;;
        one\ *)
            for candidate in ${kind#* }; do
                candidates+=("$lead$candidate")
            done
            ;;
        esac
        ;;
    [-/]* | '')
        lead=${cur:0:1}
        while IFS=$'\t' read -r option kind; do
            [[ -n $option ]] && candidates+=("${lead:--}${option:1}")
        done <<<"$_tesvo_options"
        # An option that takes a value goes on right after its "=".
        compopt -o nospace 2>/dev/null
        ;;
    esac
    _tesvo_reply "$cur" "${candidates[@]}"
    if [[ $cur != [-/]?=* && ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != *= ]]; then
        COMPREPLY[0]+=' '
    fi
    return 0
}
complete -F _tesvo tesvo tesvo.exe

#!/bin/bash
# completion_test.sh COMPLETION_FILE PROGRAM [BASH_COMPLETION]: loads bash-completion and the
# completion file into this bash and asks it to complete command lines, each split into words as
# bash splits them for a completion (at blanks, and at every byte of COMP_WORDBREAKS, which
# becomes a word of its own), with the cursor at the end; checks the candidates it offers, and
# that the options it offers are those that PROGRAM --help lists. PROGRAM's folder comes first on
# PATH, for the completions that ask the program itself.
set -u
completion=$1
program=$2
PATH=$(cd "$(dirname "$program")" && pwd):$PATH
framework=${3:-/usr/share/bash-completion/bash_completion}
[ -r "$framework" ] || { echo "FAILED: no bash-completion at $framework (apt-get install bash-completion)"; exit 1; }
# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1090
source "$completion"
# Outside a real completion compopt has nothing to set.
compopt() { :; }

# The words of a line as bash makes them for completion.
split_line() {
    local line=$1 word="" c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == " " ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word=""
        elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            COMP_WORDS+=("$c")
            word=""
        else
            word+=$c
        fi
    done
    # The word under the cursor, empty after a blank.
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

# expect LINE CANDIDATES...: completing LINE offers exactly these candidates, in this order.
expect() {
    local line=$1
    shift
    split_line "$line"
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got="${COMPREPLY[*]}" want="$*"
    if [ "$got" != "$want" ]; then
        echo "FAILED: [$line] offered [$got], not [$want]"
        status=1
    else
        echo "ok: [$line] -> [$got]"
    fi
}

status=0
# The options of the help text: every -X and --name at the start of its line, and a --name
# after the letter.
help=$("$program" --help)
helped=$({ grep -oE '^  -{1,2}[A-Za-z0-9-]*' <<<"$help"; grep -oE '^  -., --[a-z-]+' <<<"$help"; } |
    sed 's/.* //' | sort -u | tr '\n' ' ')
split_line "$(basename "$completion") -"
COMPREPLY=()
"$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')" "${COMP_WORDS[0]}" - "${COMP_WORDS[0]}"
offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
if [ "$helped" != "$offered" ]; then
    echo "FAILED: the help lists [$helped], the completion offers [$offered]"
    status=1
fi

case $(basename "$completion") in
quilder)
    expect "quilder -" -t -e -p -4 -6 -a -P -o -c -S -l -X -n -h --help -V --version --
    expect "quilder --h" --help
    expect "quilder -p te" telnet
    expect "quilder -S " NAME=env: NAME=file: NAME=ask
    expect "quilder -S PW=" env: file: ask
    expect "quilder -S PW=a" ask
    QUILDER_TEST_SECRET=x expect "quilder -S PW=env:QUILDER_TEST_S" QUILDER_TEST_SECRET
    expect "quilder -t 30 -e -" -t -e -p -4 -6 -a -P -o -c -S -l -X -n -h --help -V --version --
    # After the host no option is taken: no option is offered.
    expect "quilder -e router1 -"
    # The files of a folder for the script, for -o and for -S NAME=file:.
    folder=$(mktemp -d)
    touch "$folder/backup.qs" "$folder/secret.pw"
    expect "quilder router1 $folder/b" "$folder/backup.qs"
    expect "quilder -o $folder/s" "$folder/secret.pw"
    expect "quilder -S PW=file:$folder/s" "$folder/secret.pw"
    rm -r "$folder"
    ;;
quilder-device)
    expect "quilder-device --rep" --replay
    # --check takes no value: options follow it.
    expect "quilder-device --check --he" --help
    # No candidates for an address or a number, given by either name or as --name=.
    expect "quilder-device -L "
    expect "quilder-device --listen=127"
    expect "quilder-device -t "
    expect "quilder-device --fleet "
    # Device files (and folders) for the device file and --device FILE or ADDRESS=FILE; any file
    # for the log of --replay.
    folder=$(mktemp -d)
    mkdir "$folder/more"
    touch "$folder/router.device" "$folder/night.log"
    expect "quilder-device $folder/" "$folder/router.device" "$folder/more"
    expect "quilder-device -n $folder/r" "$folder/router.device"
    expect "quilder-device --fleet 3 --device $folder/r" "$folder/router.device"
    expect "quilder-device --fleet 3 --device 127.0.0.2=$folder/r" "$folder/router.device"
    expect "quilder-device --replay $folder/n" "$folder/night.log"
    expect "quilder-device -r $folder/n" "$folder/night.log"
    expect "quilder-device --replay=$folder/n" "$folder/night.log"
    # After "--", the command that --fleet runs, and then that command's own completion (none
    # here: its files).
    touch "$folder/qfleetjob"
    chmod +x "$folder/qfleetjob"
    PATH=$folder:$PATH expect "quilder-device --fleet 2 -- qfleetj" qfleetjob
    PATH=$folder:$PATH expect "quilder-device --fleet 2 -- qfleetjob $folder/r" "$folder/router.device"
    rm -r "$folder"
    ;;
*)
    echo "FAILED: no cases for $completion"
    status=1
    ;;
esac
exit $status

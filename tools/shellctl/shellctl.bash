# bash completion for shellctl                                 -*- shell-script -*-

# Words that start with $2, one COMPREPLY entry each (names may hold blanks).
_shellctl_offer() {
    local word
    while IFS= read -r word; do
        [[ $word == "$2"* ]] && COMPREPLY+=("$word")
    done <<<"$1"
}

_shellctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands=$'activate\ndeactivate\nfloat\nfullscreen\nnormal\non-output\nposition\nscale\noutputs\nwatch\nwait-ready'
    COMPREPLY=()

    # bash splits "127.0.0.1:14005" at the colon; the line split at blanks
    # keeps addresses whole.
    local -a words
    read -ra words <<<"${COMP_LINE:0:COMP_POINT}"
    [[ ${COMP_LINE:COMP_POINT-1:1} == [[:space:]] ]] && words+=("")
    local last=$((${#words[@]} - 1))

    local i word command="" target="" ends_options=0
    local -a operands=()
    for ((i = 1; i < last; i++)); do
        word=${words[i]}
        if [[ -z $command ]]; then
            case $word in
                --target) target=${words[i + 1]}; ((i++)) ;;
                --timeout) ((i++)) ;;
                --target=*) target=${word#--target=} ;;
                --) ends_options=1 ;;
                -*) ;;
                *) command=$word ;;
            esac
        elif [[ $word == -- && $ends_options -eq 0 ]]; then
            ends_options=1
        else
            operands+=("$word")
        fi
    done
    # The option value being typed has no list to offer.
    if [[ -z $command && (${words[last - 1]} == --target || ${words[last - 1]} == --timeout) ]]; then
        return 0
    fi

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            _shellctl_offer $'--target\n--timeout\n--help\n-h' "$cur"
        else
            _shellctl_offer "$commands"$'\nhelp' "$cur"
        fi
        return 0
    fi
    if [[ $cur == -* && $ends_options -eq 0 ]]; then
        _shellctl_offer $'--help\n--' "$cur"
        return 0
    fi

    local kind=""
    case $command:${#operands[@]} in
        help:0) kind=command ;;
        activate:0 | deactivate:0 | float:0 | fullscreen:0 | normal:0 | on-output:0 | position:0 | scale:0)
            kind=app ;;
        activate:1 | on-output:1) kind=output ;;
    esac
    case $kind in
        command) _shellctl_offer "$commands" "$cur" ;;
        app) _shellctl_offer $'lensframe\ntilewright-client' "$cur" ;;
        output)
            # Asked of the server on the line; a short deadline keeps Tab
            # from hanging when it does not answer.
            local tool=${words[0]} at=()
            [[ -x $tool ]] || tool=shellctl
            [[ -n $target ]] && at=(--target "$target")
            _shellctl_offer "$("$tool" "${at[@]}" --timeout 1 outputs 2>/dev/null)" "$cur"
            ;;
    esac
    return 0
}
complete -F _shellctl shellctl

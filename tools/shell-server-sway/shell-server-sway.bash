# bash completion for shell-server-sway                        -*- shell-script -*-

_shell_server_sway() {
    COMPREPLY=()
    # bash splits "127.0.0.1:14005" at the colon; the line split at blanks
    # keeps addresses whole.
    local -a words
    read -ra words <<<"${COMP_LINE:0:COMP_POINT}"
    [[ ${COMP_LINE:COMP_POINT-1:1} == [[:space:]] ]] && words+=("")
    local last=$((${#words[@]} - 1))
    local cur=${words[last]}
    # An address or a number is typed, not chosen; the program takes no operands.
    if [[ $last -ge 1 ]]; then
        case ${words[last - 1]} in
            --listen | --max-rules | --max-rules-per-process) return 0 ;;
        esac
    fi
    [[ -z $cur || $cur == -* ]] || return 0
    local option
    for option in --listen --max-rules --max-rules-per-process --help; do
        [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
    done
    return 0
}
complete -F _shell_server_sway shell-server-sway
